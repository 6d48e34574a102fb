// The threads the module starts beside the core's own: each async stream's
// pump. They are known here from start to end, so that the interpreter's exit
// stops and joins them before anything they use is torn down, and so that a
// forked child can forget the ones it inherited without joining them.
#pragma once

#include <functional>
#include <memory>

namespace tessera::py::stream_threads {

// What a thread serves: asked to stop at the interpreter's exit. Once it is
// stopping (dropped, closed or shut down), its thread is about to end.
class Stoppable {
public:
    virtual ~Stoppable() = default;
    virtual void request_stop() = 0;
    virtual bool stopping() const = 0;
};

// Starts a thread running `body` for `owner` (held weakly); the thread is
// joined once it has finished, at a later start or at the interpreter's exit.
// Called with the interpreter lock held; it is let go while the start waits.
// The threads of stopping owners are kept to a handful: a start waits for
// one of them to end first, and so does a start that finds no thread left
// while some of them still run. std::system_error when the thread cannot be
// started otherwise; RuntimeError once the interpreter is exiting.
void start(std::weak_ptr<Stoppable> owner, std::function<void()> body);

// The wait of start() alone, for a caller that starts threads of its own
// for the owner first (a stream's workers): they, too, start only once the
// threads of stopping owners are down to a handful.
void make_room();

// Set once the exit hook has begun: no thread may take the interpreter lock
// any more.
bool exiting();

}  // namespace tessera::py::stream_threads
