/*
 * Feeds the bytes to libFLAC through callbacks and turns what they gather into one verdict with
 * the first cause of failure. The callbacks share a State on the stack, passed as the user
 * pointer, so it has to outlive the decoder. Frame counts and the summary are collected while
 * decoding runs; the MD5 result is known only once the decoder is finished, and the verdict is
 * drawn after that.
 */
#pragma once
// A FLAC stream decoded to its end with libFLAC, as `flac -t` tests one: every frame
// in sync, its CRCs right, and the MD5 of the samples checked where the stream's
// summary holds one.
#include <FLAC/stream_decoder.h>

#include <cstdint>
#include <string>

namespace testsupport {

struct FlacCheck {
    bool ok = false;
    bool md5Checked = false;
    uint64_t frames = 0;         // decoded, per channel
    uint64_t summaryFrames = 0;  // as the summary gives them; 0: not known
    std::string error;
};

inline FlacCheck CheckFlac(const std::string& bytes) {
    struct State {
        const std::string* bytes;
        size_t at = 0;
        FlacCheck check;
        bool md5Set = false;
    } state{&bytes, 0, {}, false};
    auto read = [](const FLAC__StreamDecoder*, FLAC__byte buffer[], size_t* size, void* user) {
        auto* s = static_cast<State*>(user);
        // Hands over no more than the buffer takes or the string still has; at the end this is 0,
        // which the return value reports as the end of the stream.
        const size_t n = std::min(*size, s->bytes->size() - s->at);
        std::copy(s->bytes->data() + s->at, s->bytes->data() + s->at + n, buffer);
        s->at += n;
        *size = n;
        return n == 0 ? FLAC__STREAM_DECODER_READ_STATUS_END_OF_STREAM
                      : FLAC__STREAM_DECODER_READ_STATUS_CONTINUE;
    };
    auto write = [](const FLAC__StreamDecoder*, const FLAC__Frame* frame, const FLAC__int32* const[],
                    void* user) {
        // The samples themselves are not kept: the decoder computes their MD5, and only their
        // number is needed here.
        static_cast<State*>(user)->check.frames += frame->header.blocksize;
        return FLAC__STREAM_DECODER_WRITE_STATUS_CONTINUE;
    };
    auto metadata = [](const FLAC__StreamDecoder*, const FLAC__StreamMetadata* m, void* user) {
        auto* s = static_cast<State*>(user);
        if (m->type != FLAC__METADATA_TYPE_STREAMINFO) return;
        s->check.summaryFrames = m->data.stream_info.total_samples;
        // An MD5 field of all zeros means that the encoder stored none, so a single byte other
        // than zero marks it as set.
        for (const FLAC__byte b : m->data.stream_info.md5sum) s->md5Set |= b != 0;
    };
    auto error = [](const FLAC__StreamDecoder*, FLAC__StreamDecoderErrorStatus status, void* user) {
        auto* s = static_cast<State*>(user);
        // Keeps the first error, since one damaged place can set off several more.
        if (s->check.error.empty()) s->check.error = FLAC__StreamDecoderErrorStatusString[status];
    };
    FLAC__StreamDecoder* decoder = FLAC__stream_decoder_new();
    // Has to come before the init call, as libFLAC takes this setting only on a decoder that is
    // not yet initialised.
    FLAC__stream_decoder_set_md5_checking(decoder, true);
    // The four null callbacks are seek, tell, length and end of file, which a plain read from
    // start to end does without.
    if (FLAC__stream_decoder_init_stream(decoder, read, nullptr, nullptr, nullptr, nullptr, write, metadata,
                                         error, &state) != FLAC__STREAM_DECODER_INIT_STATUS_OK) {
        FLAC__stream_decoder_delete(decoder);
        state.check.error = "the decoder cannot start";
        return state.check;
    }
    const bool decoded = FLAC__stream_decoder_process_until_end_of_stream(decoder);
    // Finishing compares the MD5 sums and returns false on a mismatch, so its result has to be
    // taken before the delete.
    const bool md5 = FLAC__stream_decoder_finish(decoder);
    FLAC__stream_decoder_delete(decoder);
    FlacCheck& c = state.check;
    c.md5Checked = state.md5Set && md5;
    // A decoding error recorded earlier takes precedence over the mismatch it may have caused; the
    // checks below give way in the same manner.
    if (state.md5Set && !md5 && c.error.empty()) c.error = "MD5 mismatch";
    if (!decoded && c.error.empty()) c.error = "decoding stopped";
    if (c.summaryFrames != 0 && c.summaryFrames != c.frames && c.error.empty())
        c.error = "the summary gives " + std::to_string(c.summaryFrames) + " frames, the stream holds " +
                  std::to_string(c.frames);
    // A stream without an MD5 can still pass; md5Checked tells the caller whether the sum was
    // compared.
    c.ok = decoded && c.error.empty();
    return c;
}

}  // namespace testsupport
