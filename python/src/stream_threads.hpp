// The threads the module starts beside the core's own: each async stream's
// pump. They are known here from start to end, so that the interpreter's exit
// stops and joins them before anything they use is torn down, and so that a
// forked child can forget the ones it inherited without joining them. A
// thread whose body has returned may serve another owner that waits for one
// (see start).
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

// Runs `body` for `owner` (held weakly) on a thread of its own, and returns
// once the system has made it: it never waits for that thread, or any other,
// to run or to end. While the threads of more than a few owners that are
// gone or stopping have not ended, it makes none: `body` runs on one of
// theirs once its body has returned (never once `owner` is gone). What
// `body` needs it reaches through `owner`: a body that waits is let go only
// when a later start or a thread's end finds `owner` gone (under the
// registry's mutex). Called with the interpreter lock held, which it keeps.
// A thread is joined by a thread that ends after it, or at the
// interpreter's exit.
// std::system_error when the system refuses the thread (nothing runs
// `body` then); RuntimeError once the interpreter is exiting.
void start(std::weak_ptr<Stoppable> owner, std::function<void()> body);

// Set once the exit hook has begun: no thread may take the interpreter lock
// any more.
bool exiting();

}  // namespace tessera::py::stream_threads
