/* The API from C: open from a path and from memory, render, seek, positions and
 * facts, and the bad inputs as a table, each a clear code and message. */
#include <dmdl/dmdl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Runs a C client's calls on the demo song and counts failures instead of stopping at the first.
   The entry point reads the song into one buffer, lends it first to the working paths and then to
   the rejected calls, and frees it after both. The two kinds of check add to this one counter,
   which at the end decides the exit status. */
static int failures = 0;
/* The do-while wrapper makes this a single statement, so it can be the whole body of an unbraced
   for. A failed check does not return: the lines after it still run. */
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);    \
            failures++;                                                   \
        }                                                                 \
    } while (0)

/* The caller frees the buffer. The size is what fread delivered, not what ftell promised; NULL
   means the file did not open. */
static unsigned char* ReadDemo(size_t* size) {
    FILE* f = fopen(DMDL_SOURCE_DIR "/demo/kobalund.mdl", "rb");
    unsigned char* bytes;
    long n;
    if (!f) return NULL;
    fseek(f, 0, SEEK_END);
    n = ftell(f);
    fseek(f, 0, SEEK_SET);
    bytes = malloc((size_t)n);
    *size = fread(bytes, 1, (size_t)n, f);
    fclose(f);
    return bytes;
}

static int lines = 0;
static void CountLine(void* user, const char* line) {
    (void)user;
    if (strncmp(line, "", 1) != 0) lines++;
}

static void GoodPaths(const unsigned char* demo, size_t size) {
    dmdl_song* a = NULL;
    dmdl_song* b = NULL;
    /* A frame is two samples, left and right, so 1024 frames need 2048 elements; the render calls
       count frames. */
    int16_t fa[2 * 1024], fb[2 * 1024];
    float ff[2 * 1024];
    dmdl_facts facts;
    dmdl_position pos;
    uint8_t orders[8];
    uint8_t cells[64 * 32 * 6];
    size_t i;
    uint64_t to = 0;

    CHECK(dmdl_open_file(DMDL_SOURCE_DIR "/demo/kobalund.mdl", &a) == DMDL_OK);
    CHECK(dmdl_open_memory(demo, size, "demo", &b) == DMDL_OK);
    CHECK(strcmp(dmdl_title(a), "Kobalund") == 0);
    CHECK(strcmp(dmdl_name(b), "demo") == 0);
    CHECK(dmdl_get_facts(a, &facts) == DMDL_OK);
    CHECK(facts.format_version == 1 && facts.order_count == 8 && facts.channels >= 1);
    CHECK(dmdl_orders(a, orders, sizeof orders) == 8);
    CHECK(dmdl_pattern_cells(a, 0, cells, sizeof cells) >= 1);
    CHECK(dmdl_rate(a) > 44099 && dmdl_rate(a) < 44101);
    /* Only the first handle is traced, so the memcmp below also shows that tracing leaves the
       frames unchanged. */
    CHECK(dmdl_set_trace(a, CountLine, NULL) == DMDL_OK);

    /* The same bytes from a path and from memory make the same frames. */
    CHECK(dmdl_render_int16(a, fa, 1024) == 1024);
    CHECK(dmdl_render_int16(b, fb, 1024) == 1024);
    CHECK(memcmp(fa, fb, sizeof fa) == 0);
    CHECK(lines > 100); /* the load's and the song's card writes */

    /* Floats are the int16 values / 32768. */
    CHECK(dmdl_seek_frame(b, 0) == DMDL_OK);
    CHECK(dmdl_render_float(b, ff, 1024) == 1024);
    /* Exact equality holds because a float represents every int16 and dividing by a power of two
       loses nothing: 16384 gives 0.5, -32768 gives -1. */
    for (i = 0; i < 2 * 1024; ++i) CHECK(ff[i] == (float)fa[i] / 32768.0f);

    /* A seek to an order start, and the position heard there. */
    CHECK(dmdl_seek_order(a, 3, 0, &to) == DMDL_OK);
    CHECK(dmdl_render_int16(a, fa, 1024) == 1024);
    /* The frame asked about lies within the 1024 just rendered from the order's start. */
    CHECK(dmdl_position_at(a, to + 200, &pos) == DMDL_OK);
    CHECK(pos.order == 3 && pos.order_count == 8 && pos.pass == 0);
    CHECK(dmdl_plan(a, 0, NULL) == DMDL_OK);
    CHECK(dmdl_length(a) > 62.7 && dmdl_length(a) < 62.8);
    CHECK(strstr(dmdl_info_json(a), "\"title\":\"Kobalund\"") != NULL);
    dmdl_close(a);
    dmdl_close(b);
}

/* The code must match exactly, the message only in part; a NULL message leaves the text unchecked. */
struct Bad {
    const char* what;
    dmdl_status code;
    const char* message; /* a part of it */
};

/* A NULL handle passes only where the case has no message; otherwise it counts as a failure. */
static void Expect(const struct Bad* c, dmdl_status got, const dmdl_song* s) {
    if (got != c->code || (c->message && (!s || !strstr(dmdl_error_message(s), c->message)))) {
        fprintf(stderr, "%s: status %d (want %d), \"%s\"\n", c->what, (int)got, (int)c->code,
                s ? dmdl_error_message(s) : "(no handle)");
        failures++;
    }
}

static void BadInputs(const unsigned char* demo, size_t size) {
    dmdl_song* s = NULL;
    dmdl_song* good = NULL;
    dmdl_status st;
    int16_t frames[2 * 16];
    /* The calls below pick their rows by index, so a new row in the middle shifts every later one. */
    static const struct Bad cases[] = {
        {"null path", DMDL_ERROR_ARGUMENT, NULL},
        {"null handle pointer", DMDL_ERROR_ARGUMENT, NULL},
        {"missing file", DMDL_ERROR_FILE, "No such file or directory"},
        {"a folder", DMDL_ERROR_FILE, "Is a directory"},
        {"null bytes with a size", DMDL_ERROR_ARGUMENT, "no bytes"},
        {"zero bytes", DMDL_ERROR_LOAD, "not a DMDL module"},
        {"a truncated module", DMDL_ERROR_LOAD, "cut short"},
        {"not a module", DMDL_ERROR_LOAD, "not a DMDL module"},
        {"rate out of range", DMDL_ERROR_ARGUMENT, "8000 to 384000"},
        {"an order position the song lacks", DMDL_ERROR_POSITION, "no order position 200"},
        {"seek past the end", DMDL_ERROR_POSITION, "ends before"},
        {"render into nothing", DMDL_ERROR_ARGUMENT, "no room"},
        {"a setting after the start", DMDL_ERROR_STATE, "already started"},
        {"render a handle that failed", DMDL_ERROR_STATE, "did not open"},
    };
    const unsigned char junk[16] = "RIFF0000WAVEfmt";
    Expect(&cases[0], dmdl_open_file(NULL, &s), NULL);
    Expect(&cases[1], dmdl_open_file("x", NULL), NULL);
    /* A failed open still leaves a handle that carries the error and has to be closed. */
    CHECK(dmdl_open_file("/nonexistent/x.mdl", &s) != DMDL_OK);
    Expect(&cases[2], dmdl_error_code(s), s);
    dmdl_close(s);
    dmdl_open_file("/", &s);
    Expect(&cases[3], dmdl_error_code(s), s);
    dmdl_close(s);
    /* Each call goes first: the handle it makes is then the one asked. */
    st = dmdl_open_memory(NULL, 10, NULL, &s);
    Expect(&cases[4], st, s);
    dmdl_close(s);
    st = dmdl_open_memory(demo, 0, NULL, &s);
    Expect(&cases[5], st, s);
    dmdl_close(s);
    /* Forty bytes are enough to be recognised as a module, so the complaint is the cut and not the
       format. */
    st = dmdl_open_memory(demo, 40, NULL, &s);
    Expect(&cases[6], st, s);
    dmdl_close(s);
    st = dmdl_open_memory(junk, sizeof junk, NULL, &s);
    Expect(&cases[7], st, s);
    /* Rendering replaces the load error with a state error, so the load result is checked first. */
    CHECK(dmdl_render_int16(s, frames, 16) == 0);
    Expect(&cases[13], dmdl_error_code(s), s);
    dmdl_close(s);

    CHECK(dmdl_open_memory(demo, size, NULL, &good) == DMDL_OK);
    Expect(&cases[8], dmdl_set_rate(good, 1e9), good);
    Expect(&cases[9], dmdl_set_start_order(good, 200), good);
    Expect(&cases[10], dmdl_seek_seconds(good, 3600), good);
    CHECK(dmdl_render_int16(good, NULL, 16) == 0);
    Expect(&cases[11], dmdl_error_code(good), good);
    /* The fade is refused only because the handle has started by now; before the seek and render
       it would be accepted. */
    Expect(&cases[12], dmdl_set_fade(good, 1), good);
    CHECK(dmdl_probe(demo, size) == 1);
    CHECK(dmdl_probe(junk, sizeof junk) == -1);
    /* Three bytes of a real module are too few to judge, which is a different answer from bytes
       that are wrong. */
    CHECK(dmdl_probe(demo, 3) == -2);
    CHECK(dmdl_probe(NULL, 0) == -2);
    CHECK(strcmp(dmdl_version(), "") != 0);
    CHECK(strcmp(dmdl_status_text(DMDL_ERROR_LOAD), "Error while loading!") == 0);
    dmdl_close(good);
    dmdl_close(NULL);
}

int main(void) {
    size_t size = 0;
    unsigned char* demo = ReadDemo(&size);
    if (!demo) {
        fprintf(stderr, "the demo song is missing\n");
        return 1;
    }
    GoodPaths(demo, size);
    BadInputs(demo, size);
    free(demo);
    if (failures) fprintf(stderr, "%d failures\n", failures);
    /* Returning the count itself would go wrong at 256, which a shell sees as 0. */
    return failures ? 1 : 0;
}
