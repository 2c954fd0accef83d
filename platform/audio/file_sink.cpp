#include "platform/audio/file_sink.h"

#include <FLAC/stream_encoder.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/audio/soxr_recipe.h"

namespace platform::audio {

static_assert(std::endian::native == std::endian::little, "PCM goes to the file in the host's byte order");

namespace {

constexpr size_t kBlockFrames = 16384;  // frames handed to the writer at a time
constexpr size_t kBlocksInFlight = 4;
constexpr size_t kOutputChunk = 4096;  // resampled frames at a time
// Writes of a quarter of a megabyte cost the kernel less per byte than smaller ones.
constexpr size_t kFileBuffer = 1 << 18;
constexpr uint32_t kUnknownSize = 0xFFFFFFFF;

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool EndsWith(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

#if defined(__SSE2__)
// The larger of top and the largest magnitude among the lanes of most and least,
// a running maximum and minimum.
int Magnitude(__m128i most, __m128i least, int top) {
    alignas(16) int16_t highs[8], lows[8];
    _mm_store_si128(reinterpret_cast<__m128i*>(highs), most);
    _mm_store_si128(reinterpret_cast<__m128i*>(lows), least);
    for (size_t k = 0; k < 8; ++k) top = std::max({top, int(highs[k]), -int(lows[k])});
    return top;
}
#endif

// The larger of top and the largest magnitude among the samples.
int PeakOf(const int16_t* in, size_t samples, int top) {
    size_t i = 0;
#if defined(__SSE2__)
    __m128i most = _mm_setzero_si128(), least = _mm_setzero_si128();
    for (; i + 8 <= samples; i += 8) {
        const __m128i s = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
        most = _mm_max_epi16(most, s);
        least = _mm_min_epi16(least, s);
    }
    top = Magnitude(most, least, top);
#endif
    for (; i < samples; ++i) top = std::max(top, std::abs(int(in[i])));
    return top;
}

int16_t PcmOf(float v) { return int16_t(std::lrint(std::clamp(v * 32768.0f, -32768.0f, 32767.0f))); }

#if defined(__SSE2__)
__m128 Scaled(__m128 v) {
    const __m128 scale = _mm_set1_ps(32768.0f), low = _mm_set1_ps(-32768.0f), high = _mm_set1_ps(32767.0f);
    return _mm_min_ps(_mm_max_ps(_mm_mul_ps(v, scale), low), high);
}
#endif

// Scaled, clamped and rounded to nearest even, as lrint does; returns the largest
// magnitude among them, or top if that is larger.
int ToPcm(const float* in, int16_t* out, size_t samples, int top) {
    size_t i = 0;
#if defined(__SSE2__)
    __m128i most = _mm_setzero_si128(), least = _mm_setzero_si128();
    for (; i + 8 <= samples; i += 8) {
        const __m128 a = Scaled(_mm_loadu_ps(in + i));
        const __m128 b = Scaled(_mm_loadu_ps(in + i + 4));
        const __m128i pcm = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        most = _mm_max_epi16(most, pcm);
        least = _mm_min_epi16(least, pcm);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pcm);
    }
    top = Magnitude(most, least, top);
#endif
    for (; i < samples; ++i) {
        out[i] = PcmOf(in[i]);
        top = std::max(top, std::abs(int(out[i])));
    }
    return top;
}

// As ToPcm, with the two channels' samples apart and the frames interleaved.
int ToPcmPair(const float* left, const float* right, int16_t* out, size_t frames, int top) {
    size_t i = 0;
#if defined(__SSE2__)
    __m128i most = _mm_setzero_si128(), least = _mm_setzero_si128();
    for (; i + 4 <= frames; i += 4) {
        const __m128 l = _mm_loadu_ps(left + i), r = _mm_loadu_ps(right + i);
        const __m128 a = Scaled(_mm_unpacklo_ps(l, r));
        const __m128 b = Scaled(_mm_unpackhi_ps(l, r));
        const __m128i pcm = _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b));
        most = _mm_max_epi16(most, pcm);
        least = _mm_min_epi16(least, pcm);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * i), pcm);
    }
    top = Magnitude(most, least, top);
#endif
    for (; i < frames; ++i) {
        out[2 * i] = PcmOf(left[i]);
        out[2 * i + 1] = PcmOf(right[i]);
        top = std::max({top, std::abs(int(out[2 * i])), std::abs(int(out[2 * i + 1]))});
    }
    return top;
}

struct Header {
    uint8_t bytes[80];
    size_t size = 0;
    void Put16(uint16_t v) {
        bytes[size++] = uint8_t(v);
        bytes[size++] = uint8_t(v >> 8);
    }
    void Put32(uint32_t v) {
        Put16(uint16_t(v));
        Put16(uint16_t(v >> 16));
    }
    void Put64(uint64_t v) {
        Put32(uint32_t(v));
        Put32(uint32_t(v >> 32));
    }
    void PutTag(const char* tag) {
        std::memcpy(bytes + size, tag, 4);
        size += 4;
    }
};

// The 44-byte header of a plain WAV, or 80 bytes of RF64 with its ds64 chunk.
// dataBytes nullopt: not known, as for a stream.
Header WavHeader(int rate, std::optional<uint64_t> dataBytes, bool rf64) {
    Header h;
    const uint64_t data = dataBytes.value_or(0);
    h.PutTag(rf64 ? "RF64" : "RIFF");
    h.Put32(rf64 || !dataBytes ? kUnknownSize : uint32_t(36 + data));
    h.PutTag("WAVE");
    if (rf64) {
        h.PutTag("ds64");
        h.Put32(28);
        h.Put64(72 + data);
        h.Put64(data);
        h.Put64(data / 4);
        h.Put32(0);
    }
    h.PutTag("fmt ");
    h.Put32(16);
    h.Put16(1);  // PCM
    h.Put16(2);
    h.Put32(uint32_t(rate));
    h.Put32(uint32_t(rate) * 4);
    h.Put16(4);
    h.Put16(16);
    h.PutTag("data");
    h.Put32(rf64 || !dataBytes ? kUnknownSize : uint32_t(data));
    return h;
}

// One channel's resampled samples that are not yet in the file.
struct Held {
    std::vector<float> samples;
    size_t begin = 0, end = 0;

    size_t Size() const { return end - begin; }
    const float* Data() const { return samples.data() + begin; }
    // Room for n more after the end; Add(n) then counts what was made there.
    float* Room(size_t n) {
        if (begin > 0) {
            std::memmove(samples.data(), samples.data() + begin, sizeof(float) * Size());
            end -= begin;
            begin = 0;
        }
        if (samples.size() < end + n) samples.resize(std::max(end + n, 2 * samples.size()));
        return samples.data() + end;
    }
    void Add(size_t n) { end += n; }
    void Take(size_t n) {
        begin += n;
        if (begin == end) begin = end = 0;
    }
    void Append(const Held& more) {
        std::memcpy(Room(more.Size()), more.Data(), sizeof(float) * more.Size());
        Add(more.Size());
    }
};

struct Block {
    std::vector<int16_t> samples = std::vector<int16_t>(2 * kBlockFrames);
    size_t frames = 0;
    double rate = 0;
    // The right channel's share when the two channels are resampled apart.
    Held right;
    soxr_error_t rightError = nullptr;
    bool rightDone = false;
};

// One channel's own resampler. The two channels resampled apart give the same
// samples as one resampler of both, and can be resampled at the same time.
struct Lane {
    soxr_t soxr = nullptr;
    double rate = 0;
    bool fed = false;  // a resampler made ahead holds nothing until then
    std::vector<int16_t> in = std::vector<int16_t>(kBlockFrames);

    Lane() = default;
    Lane(const Lane&) = delete;
    Lane& operator=(const Lane&) = delete;
    ~Lane() { Discard(); }

    void Discard() {
        if (soxr) soxr_delete(soxr);
        soxr = nullptr;
        fed = false;
    }

    soxr_error_t Start(double from, double to) {
        soxr_error_t e = nullptr;
        soxr = MakeSoxr(from, to, 1, &e);
        fed = false;
        rate = from;
        return e;
    }

    // Everything the resampler still holds goes to out; it is then gone.
    soxr_error_t Drain(Held& out) {
        if (soxr && fed) {
            for (;;) {
                size_t odone = 0;
                const soxr_error_t e =
                    soxr_process(soxr, nullptr, 0, nullptr, out.Room(kOutputChunk), kOutputChunk, &odone);
                if (e) return e;
                out.Add(odone);
                if (odone < kOutputChunk) break;
            }
        }
        Discard();
        return nullptr;
    }

    // The block's channel, as the resampler of both channels would take it: a rate
    // change drains what came before, and frames at passRate with nothing held go
    // to the file as they are (none to out).
    soxr_error_t Process(const Block& block, size_t channel, double passRate, double fileRate, Held& out) {
        if (soxr && rate != block.rate) {
            if (const soxr_error_t e = Drain(out)) return e;
        }
        if (block.rate == passRate && !soxr) return nullptr;
        if (!soxr) {
            if (const soxr_error_t e = Start(block.rate, fileRate)) return e;
        }
        fed = true;
        for (size_t i = 0; i < block.frames; ++i) in[i] = block.samples[2 * i + channel];
        const int16_t* at = in.data();
        for (size_t frames = block.frames; frames > 0;) {
            size_t idone = 0, odone = 0;
            const soxr_error_t e =
                soxr_process(soxr, at, frames, &idone, out.Room(kOutputChunk), kOutputChunk, &odone);
            if (e) return e;
            out.Add(odone);
            at += idone;
            frames -= idone;
        }
        return nullptr;
    }
};

}  // namespace

std::optional<SoundFormat> FormatOfPath(const std::string& path) {
    const std::string lower = Lower(path);
    for (const SoundFormatName& f : kSoundFormats) {
        if (EndsWith(lower, f.extension)) return f.format;
    }
    return std::nullopt;
}

std::optional<SoundFormat> FormatNamed(const std::string& name) {
    for (const SoundFormatName& f : kSoundFormats) {
        if (name == f.extension + 1) return f.format;
    }
    return std::nullopt;
}

std::string FormatExtensions() {
    std::string list;
    const size_t n = std::size(kSoundFormats);
    for (size_t i = 0; i < n; ++i) {
        if (i > 0) list += i + 1 == n ? " or " : ", ";
        list += kSoundFormats[i].extension;
    }
    return list;
}

bool IsSupportedSoundFile(const std::string& path) { return FormatOfPath(path).has_value(); }

struct FileSink::Impl {
    int fd = -1;
    bool ownsFd = false;
    std::string name;
    SinkOptions options;
    int fileRate = 0;
    double fileRateExact = 0;
    double passRate = 0;          // card frames at this rate go to the file as they are
    double cardRate = 0;          // as the sink was opened
    bool resampleChosen = false;  // the file's rate was asked for, not the card's
    bool rf64 = false;
    bool seekable = false;
    off_t startOffset = 0;
    bool preallocated = false;

    // Writer's side: touched by the worker thread until it has ended.
    FLAC__StreamEncoder* flac = nullptr;
    std::vector<FLAC__int32> flacSamples;
    soxr_t soxr = nullptr;
    double soxrRate = 0;
    bool soxrFed = false;  // a resampler made ahead holds nothing until then
    // With the writer thread, WAV and raw at a chosen rate: the writer resamples the
    // left channel, and the right too unless the caller, ahead, has done it meanwhile.
    bool split = false;
    Lane left, right;  // right: whoever holds rightBusy
    Held leftHeld, rightHeld;
    std::vector<float> resampled = std::vector<float>(2 * kOutputChunk);
    std::vector<int16_t> pcm = std::vector<int16_t>(2 * kOutputChunk);
    // What goes to the file next: the first `buffered` bytes of kFileBuffer.
    std::unique_ptr<uint8_t[]> buffer;
    size_t buffered = 0;
    uint64_t written = 0;  // output frames
    uint64_t fileBytes = 0;
    int peak = 0;
    std::string error;
    int errorNumber = 0;
    std::atomic<bool> failed{false};

    // Between the two threads.
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::unique_ptr<Block>> queue, spare;
    bool closing = false;
    std::thread worker;
    std::deque<Block*> rightQueue;   // blocks whose right channel nobody has taken yet
    bool rightBusy = false;          // someone is resampling a right channel
    std::unique_ptr<Block> filling;  // the caller's block

    ~Impl() {
        StopWorker();
        if (soxr) soxr_delete(soxr);
        if (flac) FLAC__stream_encoder_delete(flac);
        if (ownsFd && fd >= 0) ::close(fd);
    }

    bool Fail(const std::string& message, int number = 0) {
        if (error.empty()) {
            error = message;
            errorNumber = number;
        }
        failed.store(true);
        return false;
    }
    bool FailSystem(int number) { return Fail(std::strerror(number), number); }

    // Straight to the descriptor, with the fault switch for a full disk.
    bool WriteBytes(const uint8_t* data, size_t size) {
        size_t allowed = size;
        if (options.spaceBytes)
            allowed = size_t(
                std::min<uint64_t>(size, *options.spaceBytes - std::min(*options.spaceBytes, fileBytes)));
        size_t done = 0;
        while (done < allowed) {
            const ssize_t n = ::write(fd, data + done, allowed - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return FailSystem(errno);
            }
            done += size_t(n);
            fileBytes += uint64_t(n);
        }
        if (allowed < size) return FailSystem(ENOSPC);
        return true;
    }

    bool FlushBuffer() {
        const bool ok = buffered == 0 || WriteBytes(buffer.get(), buffered);
        buffered = 0;
        return ok;
    }

    bool Emit(const int16_t* stereo, size_t frames) {
        if (options.exactFrames) frames = size_t(std::min<uint64_t>(frames, *options.exactFrames - written));
        if (frames == 0) return true;
        peak = PeakOf(stereo, 2 * frames, peak);
        written += frames;
        if (flac) {
            flacSamples.resize(2 * frames);
            for (size_t i = 0; i < 2 * frames; ++i) flacSamples[i] = stereo[i];
            if (!FLAC__stream_encoder_process_interleaved(flac, flacSamples.data(), uint32_t(frames))) {
                return error.empty() ? Fail(FlacState()) : false;
            }
            return true;
        }
        const auto* bytes = reinterpret_cast<const uint8_t*>(stereo);
        const size_t size = 4 * frames;
        return Buffer(bytes, size);
    }

    // Bytes for the file, through the buffer unless they fill it on their own.
    bool Buffer(const uint8_t* bytes, size_t size) {
        if (buffered + size > kFileBuffer && !FlushBuffer()) return false;
        if (size >= kFileBuffer) return WriteBytes(bytes, size);
        std::memcpy(buffer.get() + buffered, bytes, size);
        buffered += size;
        return true;
    }

    bool EmitResampled(size_t frames) {
        if (flac) {
            ToPcm(resampled.data(), pcm.data(), 2 * frames, 0);  // Emit keeps the peak
            return Emit(pcm.data(), frames);
        }
        // As Emit does, with the samples made in the file's buffer itself.
        if (options.exactFrames) frames = size_t(std::min<uint64_t>(frames, *options.exactFrames - written));
        if (frames == 0) return true;
        if (buffered + 4 * frames > kFileBuffer && !FlushBuffer()) return false;
        peak = ToPcm(resampled.data(), reinterpret_cast<int16_t*>(buffer.get() + buffered), 2 * frames, peak);
        buffered += 4 * frames;
        written += frames;
        return true;
    }

    // Everything the resampler still holds goes out; it is then gone.
    bool Drain() {
        if (split) return DrainLanes();
        if (!soxr) return true;
        if (!soxrFed) return Discard();
        for (;;) {
            size_t odone = 0;
            const soxr_error_t e =
                soxr_process(soxr, nullptr, 0, nullptr, resampled.data(), kOutputChunk, &odone);
            if (e) return Fail(std::string("resampler: ") + e);
            if (!EmitResampled(odone)) return false;
            if (odone < kOutputChunk) break;
        }
        return Discard();
    }

    bool Discard() {
        soxr_delete(soxr);
        soxr = nullptr;
        soxrFed = false;
        return true;
    }

    bool StartResampler(double rate) {
        soxr_error_t e = nullptr;
        soxr = MakeSoxr(rate, fileRate, 2, &e);
        if (!soxr) return Fail(std::string("resampler: ") + e);
        soxrRate = rate;
        return true;
    }

    bool Process(const int16_t* stereo, size_t frames, double rate) {
        if (failed.load()) return false;
        if (soxr && soxrRate != rate && !Drain()) return false;
        if (rate == passRate && !soxr) return Emit(stereo, frames);
        if (!soxr && !StartResampler(rate)) return false;
        soxrFed = true;
        while (frames > 0) {
            size_t idone = 0, odone = 0;
            const soxr_error_t e =
                soxr_process(soxr, stereo, frames, &idone, resampled.data(), kOutputChunk, &odone);
            if (e) return Fail(std::string("resampler: ") + e);
            if (!EmitResampled(odone)) return false;
            stereo += 2 * idone;
            frames -= idone;
        }
        return true;
    }

    // Interleaves what both channels' resamplers have made, as far as both have.
    bool EmitLanes() {
        for (size_t frames = std::min(leftHeld.Size(), rightHeld.Size()); frames > 0;) {
            const size_t n = std::min(frames, kOutputChunk);
            const bool ok = EmitPair(leftHeld.Data(), rightHeld.Data(), n);
            leftHeld.Take(n);
            rightHeld.Take(n);
            if (!ok) return false;
            frames -= n;
        }
        return true;
    }

    // As EmitResampled does, from the two channels apart.
    bool EmitPair(const float* l, const float* r, size_t frames) {
        if (options.exactFrames) frames = size_t(std::min<uint64_t>(frames, *options.exactFrames - written));
        if (frames == 0) return true;
        if (buffered + 4 * frames > kFileBuffer && !FlushBuffer()) return false;
        peak = ToPcmPair(l, r, reinterpret_cast<int16_t*>(buffer.get() + buffered), frames, peak);
        buffered += 4 * frames;
        written += frames;
        return true;
    }

    bool DrainLanes() {
        if (const soxr_error_t e = left.Drain(leftHeld)) return Fail(std::string("resampler: ") + e);
        if (const soxr_error_t e = right.Drain(rightHeld)) return Fail(std::string("resampler: ") + e);
        return EmitLanes();
    }

    // The writer's part of a block when the channels are resampled apart: the left
    // channel, then the right unless the caller has taken it, then both to the file.
    void ProcessSplit(Block& block) {
        const soxr_error_t e = failed.load() ? nullptr : left.Process(block, 0, passRate, fileRate, leftHeld);
        {
            std::unique_lock lock(mutex);
            while (!block.rightDone) {
                if (!TakeRightJob(lock)) changed.wait(lock);
            }
        }
        if (failed.load()) return;
        if (e || block.rightError) {
            Fail(std::string("resampler: ") + (e ? e : block.rightError));
            return;
        }
        if (rightHeld.Size() == 0) {
            std::swap(rightHeld, block.right);
        } else {
            rightHeld.Append(block.right);
        }
        block.right.begin = block.right.end = 0;
        if (!EmitLanes()) return;
        if (block.rate == passRate && !left.soxr) Emit(block.samples.data(), block.frames);
    }

    // The right channel of the oldest block whose right channel nobody has taken,
    // unless one is being done: they go through the right lane in order. Called and
    // returns with the lock held; true if a block was done.
    bool TakeRightJob(std::unique_lock<std::mutex>& lock) {
        if (rightBusy || rightQueue.empty()) return false;
        Block* block = rightQueue.front();
        rightQueue.pop_front();
        rightBusy = true;
        lock.unlock();
        block->rightError =
            failed.load() ? nullptr : right.Process(*block, 1, passRate, fileRate, block->right);
        lock.lock();
        block->rightDone = true;
        rightBusy = false;
        changed.notify_all();
        return true;
    }

    void Run() {
        for (;;) {
            std::unique_ptr<Block> block;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !queue.empty() || closing; });
                if (queue.empty()) return;
                block = std::move(queue.front());
                queue.pop_front();
            }
            if (split) {
                ProcessSplit(*block);
                block->rightDone = false;
                block->rightError = nullptr;
            } else {
                Process(block->samples.data(), block->frames, block->rate);
            }
            block->frames = 0;
            {
                std::lock_guard lock(mutex);
                spare.push_back(std::move(block));
            }
            changed.notify_all();
        }
    }

    void Submit() {
        if (!filling || filling->frames == 0) return;
        if (!worker.joinable()) {
            // No writer thread: the caller's thread does the writer's work.
            Process(filling->samples.data(), filling->frames, filling->rate);
            filling->frames = 0;
            return;
        }
        std::unique_lock lock(mutex);
        if (split) rightQueue.push_back(filling.get());
        queue.push_back(std::move(filling));
        changed.notify_all();
        // A caller ahead of the writer resamples right channels instead of waiting.
        while (spare.empty() && queue.size() >= kBlocksInFlight) {
            if (!TakeRightJob(lock)) changed.wait(lock);
        }
        if (!spare.empty()) {
            filling = std::move(spare.front());
            spare.pop_front();
        }
    }

    bool Write(const int16_t* stereo, size_t frames, double rate) {
        while (frames > 0) {
            if (failed.load()) return false;
            if (!filling) filling = std::make_unique<Block>();
            if (filling->frames > 0 && filling->rate != rate) Submit();
            if (!filling) filling = std::make_unique<Block>();
            filling->rate = rate;
            const size_t n = std::min(frames, kBlockFrames - filling->frames);
            std::memcpy(filling->samples.data() + 2 * filling->frames, stereo, 4 * n);
            filling->frames += n;
            stereo += 2 * n;
            frames -= n;
            if (filling->frames == kBlockFrames) Submit();
        }
        return !failed.load();
    }

    void StopWorker() {
        if (!worker.joinable()) return;
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        worker.join();
    }

    bool PatchHeader() {
        if (options.format != SoundFormat::Wav || !seekable) return true;
        const uint64_t data = written * 4;
        const bool fits = rf64 || data <= kWavDataLimit;
        // Data that outgrew a plain header keeps its sizes unknown rather than wrapped.
        const Header header = WavHeader(fileRate, fits ? std::optional(data) : std::nullopt, rf64);
        if (::pwrite(fd, header.bytes, header.size, startOffset) != ssize_t(header.size)) {
            return FailSystem(errno);
        }
        return true;
    }

    bool Finish(bool complete) {
        Submit();
        if (split) {
            // The last blocks' right channels, beside the writer's left ones.
            std::unique_lock lock(mutex);
            while (TakeRightJob(lock)) {
            }
        }
        StopWorker();
        bool ok = !failed.load() && Drain();
        if (ok && complete && options.exactFrames && written < *options.exactFrames) {
            std::vector<int16_t> silence(2 * kOutputChunk, 0);
            while (ok && written < *options.exactFrames) {
                ok = Emit(silence.data(),
                          size_t(std::min<uint64_t>(kOutputChunk, *options.exactFrames - written)));
            }
        }
        if (flac) {
            // Finishing writes the last frame and, where the file can seek, the
            // stream's summary at its start.
            const bool finished = FLAC__stream_encoder_finish(flac);
            if (!finished && ok)
                ok = error.empty() ? Fail("cannot finish the sound file: " + FlacState()) : false;
            FLAC__stream_encoder_delete(flac);
            flac = nullptr;
        }
        ok = FlushBuffer() && ok;
        if (ok) ok = PatchHeader();
        ok = ReleasePreallocation() && ok;
        if (ownsFd && fd >= 0) {
            if (::close(fd) != 0 && ok) ok = FailSystem(errno);
            fd = -1;
        }
        return ok && error.empty();
    }

    // A file whose length is known has its blocks found before the first write, which
    // then only fills them: the kernel's work per byte falls by about a third. Its
    // size stays what has been written; what is left over goes at the end.
    void Preallocate() {
#if defined(__linux__) && defined(FALLOC_FL_KEEP_SIZE)
        if (options.format == SoundFormat::Flac) return;  // its size is not known
        const uint64_t frames = options.exactFrames.value_or(options.expectedFrames);
        if (frames == 0) return;
        const uint64_t bytes = 80 + 4 * frames;
        preallocated = ::fallocate(fd, FALLOC_FL_KEEP_SIZE, startOffset, off_t(bytes)) == 0;
#endif
    }

    // Blocks kept past the end for frames that never came are given back.
    bool ReleasePreallocation() {
        if (!preallocated) return true;
        preallocated = false;
        return ::ftruncate(fd, startOffset + off_t(fileBytes)) == 0 || FailSystem(errno);
    }

    std::string FlacState() const {
        return flac ? FLAC__StreamEncoderStateString[FLAC__stream_encoder_get_state(flac)] : "FLAC encoder";
    }

    // The encoder writes through the same buffer and fault switch as WAV and raw, so
    // that its failures keep the system's reason. On a stream it cannot seek: the
    // summary at the start then keeps what was known before the first frame.
    static FLAC__StreamEncoderWriteStatus FlacWrite(const FLAC__StreamEncoder*, const FLAC__byte data[],
                                                    size_t bytes, uint32_t, uint32_t, void* user) {
        auto* s = static_cast<Impl*>(user);
        return s->Buffer(data, bytes) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                      : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }
    static FLAC__StreamEncoderSeekStatus FlacSeek(const FLAC__StreamEncoder*, FLAC__uint64 offset,
                                                  void* user) {
        auto* s = static_cast<Impl*>(user);
        if (!s->seekable) return FLAC__STREAM_ENCODER_SEEK_STATUS_UNSUPPORTED;
        if (!s->FlushBuffer()) return FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR;
        return ::lseek(s->fd, s->startOffset + off_t(offset), SEEK_SET) < 0
                   ? FLAC__STREAM_ENCODER_SEEK_STATUS_ERROR
                   : FLAC__STREAM_ENCODER_SEEK_STATUS_OK;
    }
    static FLAC__StreamEncoderTellStatus FlacTell(const FLAC__StreamEncoder*, FLAC__uint64* offset,
                                                  void* user) {
        auto* s = static_cast<Impl*>(user);
        if (!s->seekable) return FLAC__STREAM_ENCODER_TELL_STATUS_UNSUPPORTED;
        if (!s->FlushBuffer()) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        const off_t at = ::lseek(s->fd, 0, SEEK_CUR);
        if (at < 0) return FLAC__STREAM_ENCODER_TELL_STATUS_ERROR;
        *offset = FLAC__uint64(at - s->startOffset);
        return FLAC__STREAM_ENCODER_TELL_STATUS_OK;
    }

    bool Start(std::string* message) {
        buffer = std::make_unique_for_overwrite<uint8_t[]>(kFileBuffer);
        struct stat st {};
        const off_t at = ::lseek(fd, 0, SEEK_CUR);
        const int flags = ::fcntl(fd, F_GETFL);
        seekable =
            ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && at >= 0 && flags >= 0 && !(flags & O_APPEND);
        startOffset = seekable ? at : 0;
        if (seekable && st.st_size == at) Preallocate();
        if (options.format == SoundFormat::Wav) {
            rf64 = options.expectedFrames * 4 > options.rf64Threshold;
            // Sizes known before the first byte are written at once, so that a stream
            // carries them too; a file's are patched at the end all the same.
            std::optional<uint64_t> data;
            if (rf64) data = options.expectedFrames * 4;
            if (options.exactFrames && (rf64 || *options.exactFrames * 4 <= kWavDataLimit))
                data = *options.exactFrames * 4;
            const Header header = WavHeader(fileRate, data, rf64);
            if (!WriteBytes(header.bytes, header.size)) {
                *message = error;
                return false;
            }
        } else if (options.format == SoundFormat::Flac) {
            if (!FLAC__format_sample_rate_is_valid(uint32_t(fileRate))) {
                *message = "FLAC cannot hold the rate " + std::to_string(fileRate) + " Hz";
                return false;
            }
            flac = FLAC__stream_encoder_new();
            if (!flac) {
                *message = std::strerror(ENOMEM);
                return false;
            }
            // A rate a frame header cannot name is still a valid stream, outside the subset.
            FLAC__stream_encoder_set_streamable_subset(flac, FLAC__format_sample_rate_is_subset(
                                                                 uint32_t(fileRate)));
            FLAC__stream_encoder_set_channels(flac, 2);
            FLAC__stream_encoder_set_bits_per_sample(flac, 16);
            FLAC__stream_encoder_set_sample_rate(flac, uint32_t(fileRate));
            FLAC__stream_encoder_set_compression_level(flac, uint32_t(std::clamp(options.flacLevel, 0, 8)));
            if (options.exactFrames)
                FLAC__stream_encoder_set_total_samples_estimate(flac, *options.exactFrames);
            const FLAC__StreamEncoderInitStatus init =
                FLAC__stream_encoder_init_stream(flac, FlacWrite, FlacSeek, FlacTell, nullptr, this);
            if (init != FLAC__STREAM_ENCODER_INIT_STATUS_OK || !FlushBuffer()) {
                *message = !error.empty() ? error
                           : init == FLAC__STREAM_ENCODER_INIT_STATUS_OK
                               ? FlacState()
                               : std::string(FLAC__StreamEncoderInitStatusString[init]);
                return false;
            }
        }
        if (options.writerThread) {
            // The resampler's filter is designed while the first block is being made.
            const double ahead = cardRate != passRate ? cardRate : 0;
            split = resampleChosen && options.format != SoundFormat::Flac;
            rightBusy = split;  // the writer's until it has made the right lane ahead
            worker = std::thread([this, ahead] {
                if (split) {
                    if (ahead > 0) {
                        left.Start(ahead, fileRate);
                        right.Start(ahead, fileRate);
                    }
                    std::unique_lock lock(mutex);
                    rightBusy = false;
                    changed.notify_all();
                } else if (ahead > 0) {
                    StartResampler(ahead);
                }
                Run();
            });
        }
        return true;
    }
};

FileSink::FileSink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileSink::~FileSink() = default;

std::unique_ptr<FileSink> FileSink::OpenDescriptor(int fd, const std::string& name, double cardRateHz,
                                                   double outputRateHz, const SinkOptions& options,
                                                   std::string* error, int* errorNumber) {
    auto impl = std::make_unique<Impl>();
    impl->fd = fd;
    impl->name = name;
    impl->options = options;
    impl->cardRate = cardRateHz;
    if (outputRateHz > 0) {
        impl->fileRate = int(std::lround(outputRateHz));
        impl->fileRateExact = impl->fileRate;
        impl->resampleChosen = true;
        if (double(impl->fileRate) == cardRateHz) impl->passRate = cardRateHz;
    } else {
        impl->fileRate = int(std::floor(cardRateHz));
        impl->fileRateExact = cardRateHz;
        impl->passRate = cardRateHz;
    }
    std::string message;
    if (!impl->Start(&message)) {
        if (error) *error = message;
        if (errorNumber) *errorNumber = impl->errorNumber;
        return nullptr;
    }
    return std::unique_ptr<FileSink>(new FileSink(std::move(impl)));
}

std::unique_ptr<FileSink> FileSink::Open(const std::string& path, double cardRateHz, double outputRateHz,
                                         std::string* error) {
    const auto format = FormatOfPath(path);
    if (!format) {
        if (error) *error = "unknown sound file type (use " + FormatExtensions() + "): " + path;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (error) *error = "cannot create " + path + ": " + std::strerror(errno);
        return nullptr;
    }
    SinkOptions options;
    options.format = *format;
    auto sink = OpenDescriptor(fd, path, cardRateHz, outputRateHz, options, error);
    if (!sink) {
        ::close(fd);
        return nullptr;
    }
    sink->impl_->ownsFd = true;
    return sink;
}

bool FileSink::Write(const int16_t* stereo, size_t frames, double cardRateHz) {
    return impl_->Write(stereo, frames, cardRateHz);
}

bool FileSink::Close(bool complete) { return impl_->Finish(complete); }

const std::string& FileSink::Error() const { return impl_->error; }
int FileSink::ErrorNumber() const { return impl_->errorNumber; }
int FileSink::FileRateHz() const { return impl_->fileRate; }
double FileSink::FileRate() const { return impl_->fileRateExact; }
uint64_t FileSink::FramesWritten() const { return impl_->written; }
int FileSink::Peak() const { return impl_->peak; }
bool FileSink::Rf64() const { return impl_->rf64; }

}  // namespace platform::audio
