/* A client built against an installed copy of the library, as a user's program would be:
 * attaches (starting the installed server on demand), plays silence on the first output for
 * a few dozen cycles, reports what it saw, and stays attached until a line (or the end) comes
 * on its standard input. */
#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

#include <zavo/zavo_client.h>

static atomic_int cycles;

static void process(void* user, const float* const* inputs, int32_t inputCount,
                    float* const* outputs, int32_t outputCount, int32_t frames) {
    (void)user, (void)inputs, (void)inputCount, (void)outputs, (void)outputCount, (void)frames;
    atomic_fetch_add(&cycles, 1);
}

static int fail(ZavoClient* client, const char* what) {
    fprintf(stderr, "install_client: %s: %s\n", what, zavo_client_last_error(client));
    zavo_client_destroy(client);
    return 1;
}

int main(void) {
    ZavoClientOptions options;
    zavo_client_default_options(&options);
    options.name = "install check";
    options.startServer = 1;
    options.serverStartTimeoutMs = 20000;
    ZavoClient* client = zavo_client_create(&options);
    if (client == NULL) return 1;
    if (zavo_client_attach(client) != ZAVO_OK) return fail(client, "attach");
    ZavoDriverFacts facts;
    if (zavo_client_driver_facts(client, &facts) != ZAVO_OK) return fail(client, "facts");
    const int32_t output = 0;
    zavo_client_set_process_callback(client, process, NULL);
    if (zavo_client_set_channels(client, NULL, 0, &output, 1) != ZAVO_OK)
        return fail(client, "channels");
    if (zavo_client_start(client) != ZAVO_OK) return fail(client, "start");
    /* At most 10 s for 50 cycles: the simulator runs them in about half a second. */
    for (int i = 0; i < 1000 && atomic_load(&cycles) < 50; ++i) {
        struct timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
    printf("driver: %s\ncycles: %d\n", facts.driverName, atomic_load(&cycles) >= 50 ? 50 : -1);
    fflush(stdout);
    char line[16];
    if (fgets(line, sizeof line, stdin) == NULL) line[0] = 0;
    zavo_client_stop(client);
    zavo_client_set_process_callback(client, NULL, NULL);
    zavo_client_detach(client);
    zavo_client_destroy(client);
    return 0;
}
