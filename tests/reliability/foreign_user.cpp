// Acts as another user against the objects of this system. Started by root; drops to the
// given user and group before anything else.
//
//   foreign_user UID GID open PATH...   tries to open each path for reading and for writing;
//                                       prints "denied PATH" or "opened PATH" per path
//   foreign_user UID GID squat PATH SIZE...
//                                       creates each path readable and writable by all, of
//                                       SIZE bytes; prints "squatted PATH" or "failed PATH"
//   foreign_user UID GID fifo PATH...   makes each path a FIFO readable and writable by all;
//                                       prints "squatted PATH" or "failed PATH"

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const auto uid = static_cast<uid_t>(std::atol(argv[1]));
    const auto gid = static_cast<gid_t>(std::atol(argv[2]));
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid, uid, uid) != 0 || ::geteuid() != uid) {
        std::printf("cannot become %u\n", static_cast<unsigned>(uid));
        return 3;
    }
    if (std::strcmp(argv[3], "open") == 0) {
        for (int i = 4; i < argc; ++i) {
            bool opened = false;
            for (int mode : {O_RDONLY, O_RDWR}) {
                const int fd = ::open(argv[i], mode | O_NOFOLLOW | O_CLOEXEC);
                if (fd >= 0) {
                    opened = true;
                    ::close(fd);
                }
            }
            std::printf("%s %s\n", opened ? "opened" : "denied", argv[i]);
        }
        return 0;
    }
    if (std::strcmp(argv[3], "squat") == 0) {
        for (int i = 4; i + 1 < argc; i += 2) {
            const int fd = ::open(argv[i], O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            const bool done = fd >= 0 && ::fchmod(fd, 0666) == 0 &&
                              ::ftruncate(fd, static_cast<off_t>(std::atoll(argv[i + 1]))) == 0;
            if (fd >= 0) ::close(fd);
            std::printf("%s %s\n", done ? "squatted" : "failed", argv[i]);
        }
        return 0;
    }
    if (std::strcmp(argv[3], "fifo") == 0) {
        for (int i = 4; i < argc; ++i) {
            const bool done = ::mkfifo(argv[i], 0666) == 0 && ::chmod(argv[i], 0666) == 0;
            std::printf("%s %s\n", done ? "squatted" : "failed", argv[i]);
        }
        return 0;
    }
    return 2;
}
