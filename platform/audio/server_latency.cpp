/*
 * Asks PulseAudio how long this process's sound waits in the server, and keeps the answer in
 * seconds for other threads to read. Reset decides by SDL's driver name whether there is anything
 * to ask. Update then opens a connection when there is none and runs one Ask on it, turning the
 * event loop in the calling thread. An Ask without an answer leaves the last value standing.
 * Without DMDL_HAVE_PULSE the value stays 0.
 */
#include "platform/audio/server_latency.h"

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#ifdef DMDL_HAVE_PULSE
#include <pulse/pulseaudio.h>
#include <unistd.h>
#endif

namespace platform::audio {

#ifdef DMDL_HAVE_PULSE

namespace {

// The limit for one wait in Until; an Ask makes several waits, each with a limit of its own.
constexpr auto kAnswerTime = std::chrono::milliseconds(250);

// The property holds the process id as text, so the ids are compared as strings; a list without it
// counts as not ours.
bool OursByPid(pa_proplist* p) {
    const char* pid = pa_proplist_gets(p, PA_PROP_APPLICATION_PROCESS_ID);
    return pid != nullptr && std::to_string(getpid()) == pid;
}

}  // namespace

struct ServerLatency::Connection {
    pa_mainloop* loop = nullptr;
    pa_context* context = nullptr;
    bool failed = false;

    Connection() {
        loop = pa_mainloop_new();
        if (loop == nullptr) {
            failed = true;
            return;
        }
        context = pa_context_new(pa_mainloop_get_api(loop), "dmdl latency");
        // Connecting only begins here and goes on as Until turns the loop. NOAUTOSPAWN keeps a
        // question about latency from starting a server.
        if (context == nullptr || pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            failed = true;
    }
    ~Connection() {
        // The context works through the loop's API, so it goes before the loop; either may be null
        // when the constructor stopped early.
        if (context != nullptr) {
            pa_context_disconnect(context);
            pa_context_unref(context);
        }
        if (loop != nullptr) pa_mainloop_free(loop);
    }

    // Runs the loop until done() or the time is up; false when the time ran out or
    // the connection broke.
    template <typename F>
    bool Until(F done) {
        const auto until = std::chrono::steady_clock::now() + kAnswerTime;
        while (!done()) {
            const pa_context_state_t s = pa_context_get_state(context);
            if (!PA_CONTEXT_IS_GOOD(s)) return false;
            if (std::chrono::steady_clock::now() > until) return false;
            // Does not block, so the deadline is looked at again; the sleep keeps an idle loop
            // from spinning.
            if (pa_mainloop_iterate(loop, 0, nullptr) <= 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return true;
    }

    struct Answer {
        bool done = false;
        bool found = false;
        pa_usec_t usec = 0;
        std::vector<uint32_t> clients;  // of the sink inputs not known as ours by pid
        std::vector<pa_usec_t> clientUsec;
    };

    // The stream's latency in microseconds; false when it is not known.
    bool Ask(pa_usec_t* usec) {
        if (failed) return false;
        // A context that broke since the last call is noticed here, and failed makes Update drop
        // it.
        if (!Until([&] { return pa_context_get_state(context) == PA_CONTEXT_READY; })) {
            failed = true;
            return false;
        }
        Answer a;
        pa_operation* op = pa_context_get_sink_input_info_list(
            context,
            [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
                auto* a = static_cast<Answer*>(data);
                // At the end of the list, or on an error, i holds no entry, so this comes before
                // any use of it.
                if (eol != 0) {
                    a->done = true;
                    return;
                }
                if (OursByPid(i->proplist)) {
                    a->found = true;
                    // With 20000 in the stream's buffer and 30000 in the sink, usec is 50000,
                    // which Update stores as 0.05 seconds.
                    a->usec = i->buffer_usec + i->sink_usec;
                } else if (i->client != PA_INVALID_INDEX) {
                    // Both vectors grow together, so index k means the same stream in each.
                    a->clients.push_back(i->client);
                    a->clientUsec.push_back(i->buffer_usec + i->sink_usec);
                }
            },
            &a);
        if (op == nullptr) return false;
        const bool answered = Until([&] { return a.done; });
        pa_operation_unref(op);
        if (!answered) return false;
        // Servers that give the stream no process id give it to the client.
        for (size_t k = 0; !a.found && k < a.clients.size(); ++k) {
            struct Client {
                bool done = false, ours = false;
            } c;
            pa_operation* q = pa_context_get_client_info(
                context, a.clients[k],
                [](pa_context*, const pa_client_info* i, int eol, void* data) {
                    auto* c = static_cast<Client*>(data);
                    if (eol != 0 || i == nullptr) {
                        c->done = true;
                        return;
                    }
                    c->ours = OursByPid(i->proplist);
                },
                &c);
            if (q == nullptr) return false;
            const bool got = Until([&] { return c.done; });
            pa_operation_unref(q);
            if (!got) return false;
            if (c.ours) {
                a.found = true;
                a.usec = a.clientUsec[k];
            }
        }
        if (a.found) *usec = a.usec;
        return a.found;
    }
};

ServerLatency::ServerLatency() = default;
ServerLatency::~ServerLatency() = default;

void ServerLatency::Reset(const char* sdlDriver) {
    connection_.reset();
    seconds_.store(0);
    asking_ = sdlDriver != nullptr && std::strcmp(sdlDriver, "pulseaudio") == 0;
}

void ServerLatency::Update() {
    if (!asking_) return;
    if (!connection_) connection_ = std::make_unique<Connection>();
    pa_usec_t usec = 0;
    if (connection_->Ask(&usec)) {
        seconds_.store(double(usec) * 1e-6, std::memory_order_relaxed);
    } else if (connection_->failed) {
        connection_.reset();  // tried again next time
    }
}

#else

// Empty, but it must be a complete type for unique_ptr to delete it in the destructor below.
struct ServerLatency::Connection {};

ServerLatency::ServerLatency() = default;
ServerLatency::~ServerLatency() = default;
void ServerLatency::Reset(const char*) { seconds_.store(0); }
void ServerLatency::Update() {}

#endif

}  // namespace platform::audio
