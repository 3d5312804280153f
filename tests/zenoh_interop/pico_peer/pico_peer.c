// A zenoh-pico peer listening on one locator, in the role of the agent's bus router.
//   pico_peer tcp/127.0.0.1:PORT KEYEXPR COMMANDS
// It subscribes to KEYEXPR and writes every sample it receives to standard output as
//   sample <key> <payload in hex>
// and reads commands from the named pipe COMMANDS, one per line:
//   put <key> <payload in hex>     answered with "put ok" or "put failed"
// "ready" is written once the session listens, the subscriber is declared and the pipe is
// open.
#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <zenoh-pico.h>

static pthread_mutex_t out_lock = PTHREAD_MUTEX_INITIALIZER;

static void say(const char *line) {
    pthread_mutex_lock(&out_lock);
    fputs(line, stdout);
    fputc('\n', stdout);
    fflush(stdout);
    pthread_mutex_unlock(&out_lock);
}

static void on_sample(z_loaned_sample_t *sample, void *context) {
    (void)context;
    z_view_string_t key;
    z_keyexpr_as_view_string(z_sample_keyexpr(sample), &key);
    z_owned_slice_t payload;
    if (z_bytes_to_slice(z_sample_payload(sample), &payload) < 0) return;
    const size_t key_len = z_string_len(z_loan(key));
    const size_t len = z_slice_len(z_loan(payload));
    const uint8_t *data = z_slice_data(z_loan(payload));
    char *line = malloc(16 + key_len + 2 * len + 1);
    if (line != NULL) {
        int at = sprintf(line, "sample %.*s ", (int)key_len, z_string_data(z_loan(key)));
        for (size_t i = 0; i < len; ++i) at += sprintf(line + at, "%02x", data[i]);
        say(line);
        free(line);
    }
    z_drop(z_move(payload));
}

static int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

static void put(const z_loaned_session_t *session, char *key, const char *hex) {
    const size_t n = strlen(hex) / 2;
    uint8_t *data = malloc(n + 1);
    for (size_t i = 0; i < n; ++i) data[i] = (uint8_t)(hex_value(hex[2 * i]) * 16 + hex_value(hex[2 * i + 1]));
    z_view_keyexpr_t ke;
    z_owned_bytes_t payload;
    int ok = z_view_keyexpr_from_str(&ke, key) == 0 && z_bytes_copy_from_buf(&payload, data, n) == 0 &&
             z_put(session, z_loan(ke), z_move(payload), NULL) == 0;
    free(data);
    say(ok ? "put ok" : "put failed");
}

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: pico_peer LOCATOR KEYEXPR COMMANDS\n");
        return 2;
    }
    // Read and write: the pipe then never reads as ended between two writers.
    FILE *commands = fdopen(open(argv[3], O_RDWR), "r");
    if (commands == NULL) {
        fprintf(stderr, "pico_peer: unable to open %s\n", argv[3]);
        return 1;
    }
    z_owned_config_t config;
    z_config_default(&config);
    zp_config_insert(z_loan_mut(config), Z_CONFIG_MODE_KEY, "peer");
    zp_config_insert(z_loan_mut(config), Z_CONFIG_LISTEN_KEY, argv[1]);
    z_owned_session_t session;
    if (z_open(&session, z_move(config), NULL) < 0) {
        fprintf(stderr, "pico_peer: unable to open the session on %s\n", argv[1]);
        return 1;
    }
    z_owned_closure_sample_t callback;
    z_closure(&callback, on_sample, NULL, NULL);
    z_view_keyexpr_t ke;
    z_owned_subscriber_t subscriber;
    if (z_view_keyexpr_from_str(&ke, argv[2]) < 0 ||
        z_declare_subscriber(z_loan(session), &subscriber, z_loan(ke), z_move(callback), NULL) < 0) {
        fprintf(stderr, "pico_peer: unable to subscribe to %s\n", argv[2]);
        return 1;
    }
    say("ready");

    size_t capacity = 0;
    char *line = NULL;
    ssize_t length;
    while ((length = getline(&line, &capacity, commands)) > 0) {
        if (line[length - 1] == '\n') line[length - 1] = '\0';
        if (strncmp(line, "put ", 4) == 0) {
            char *key = line + 4;
            char *hex = strchr(key, ' ');
            if (hex == NULL) {
                say("put failed");
                continue;
            }
            *hex++ = '\0';
            put(z_loan(session), key, hex);
        }
    }
    free(line);
    z_drop(z_move(subscriber));
    z_drop(z_move(session));
    return 0;
}
