// A whole file read into memory, as shared bytes.
//
// The file is read, not mapped: a shared mapping of a file that another
// process shortens while we hold it faults (SIGBUS) on the first access past
// the new end, and a private mapping does no better. Bytes of our own cannot
// change under us, whatever happens to the file.
#pragma once

#include <functional>
#include <string>
#include <system_error>

#include "tessera/model/bytes.hpp"

namespace tessera::model {

struct FileReadError {
    // Open: the file could not be opened; Read: it is no regular file, or
    // reading it failed.
    enum class Stage { Open, Read } stage;
    std::error_code code;
};

// Called when a signal interrupts a system call of the read, before the call
// is retried: a host runs its signal handlers there. Whatever it throws ends
// the read.
using OnInterrupt = std::function<void()>;

// The bytes of `path` as they are while it is read (a file that shrinks
// meanwhile gives what was there); throws FileReadError naming the step that
// failed. Anything but a regular file is refused at once, without waiting
// for it (a FIFO without a writer, a device). An empty file gives empty
// bytes.
SharedBytes read_file(const std::string& path, const OnInterrupt& on_interrupt = {});

}  // namespace tessera::model
