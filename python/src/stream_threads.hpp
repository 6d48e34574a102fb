// The threads the module starts beside the core's own: each async stream's
// pump. They are known here from start to end, so that the interpreter's exit
// stops and joins them before anything they use is torn down, and so that a
// forked child can forget the ones it inherited without joining them. A
// thread whose body has returned may serve another owner that waits for one
// (start_later).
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

// Starts a thread running `body` for `owner` (held weakly), and returns once
// the system has made it: it never waits for that thread, or any other, to
// run or to end. Called with the interpreter lock held, which it keeps. A
// thread is joined by a thread that ends after it, or at the interpreter's
// exit. std::system_error when the system refuses the thread; RuntimeError
// once the interpreter is exiting.
void start(std::weak_ptr<Stoppable> owner, std::function<void()> body);

// Whether an owner may start its threads now (its own, then start()): the
// threads of owners that are gone or stopping are a handful at most.
bool room();

// For an owner made when there is no room: `body` runs on the thread of a
// stopping owner once that thread's body has returned, or on a thread
// started then while there is room; never once the owner is gone. Returns at
// once, never waiting either (with no thread of a stopping owner left, it
// starts `body` at once, as start() does).
void start_later(std::weak_ptr<Stoppable> owner, std::function<void()> body);

// For what a caller made and cannot use, which may hold threads of the
// library told to end (a core stream whose pump the system refused): `drop`
// runs on a thread of this registry once that thread's body has returned, or
// at the interpreter's exit, never on the caller, who would wait there for
// the system to run those threads. It may wait for threads of the library,
// never for the interpreter lock. Returns at once.
void drop_later(std::function<void()> drop);

// Set once the exit hook has begun: no thread may take the interpreter lock
// any more.
bool exiting();

}  // namespace tessera::py::stream_threads
