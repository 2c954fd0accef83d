/* An outside program on the installed library: the demo's title and length, and
 * its first second of frames. */
#include <dmdl/dmdl.h>
#include <stdio.h>

int main(int argc, char** argv) {
    dmdl_song* song;
    int16_t frames[2 * 4410];
    size_t got = 0, n;
    if (argc != 2) return 2;
    if (dmdl_open_file(argv[1], &song) != DMDL_OK) {
        fprintf(stderr, "%s: %s\n", argv[1], dmdl_error_message(song));
        dmdl_close(song);
        return 1;
    }
    while (got < 44100 && (n = dmdl_render_int16(song, frames, 4410)) > 0) got += n;
    dmdl_plan(song, 0, NULL);
    printf("%s %s %.2f %zu\n", dmdl_version(), dmdl_title(song), dmdl_length(song), got);
    dmdl_close(song);
    return 0;
}
