#include "tessera/thread_store.hpp"

namespace tessera::thread_store {

namespace detail {

Store& host_thread_store() {
    // The one thread-local with a destructor, on threads the library did
    // not start: it empties the store while it is still the thread's, then
    // takes it away.
    struct Holder {
        Store store;
        Holder() { t_store = &store; }
        ~Holder() {
            store.clear();
            t_store = nullptr;
        }
    };
    thread_local Holder holder;
    return holder.store;
}

}  // namespace detail

void Store::clear() noexcept {
    for (;;) {
        Entry* last = nullptr;
        for (Entry& e : entries_)
            if (e.object && (!last || e.made > last->made)) last = &e;
        if (!last) return;
        void* object = last->object;
        void (*destroy)(void*) noexcept = last->destroy;
        *last = Entry{};
        destroy(object);
    }
}

}  // namespace tessera::thread_store
