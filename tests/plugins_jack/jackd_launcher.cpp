// Runs a program (the tests' jackd) so that it ends with the test that started it, even when
// the test is killed before it can stop the server itself.
//
//   jackd_launcher PROGRAM ARGUMENTS...

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const pid_t parent = getppid();
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) return 1;  // the test is gone already
    execv(argv[1], argv + 1);
    return 127;
}
