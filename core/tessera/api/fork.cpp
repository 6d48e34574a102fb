#include "tessera/api/fork.hpp"

#include <pthread.h>

#include <array>
#include <chrono>
#include <system_error>

#include "tessera/codec/ascii85.hpp"
#include "tessera/codec/ccitt.hpp"
#include "tessera/font/font.hpp"
#include "tessera/layout/bidi.hpp"
#include "tessera/layout/leaf_types.hpp"
#include "tessera/limits.hpp"
#include "tessera/meter/flights.hpp"
#include "tessera/model/color.hpp"
#include "tessera/parser/keyword.hpp"
#include "tessera/utils/fork_gate.hpp"
#include "tessera/utils/text.hpp"

namespace tessera::api {

namespace {

constinit std::atomic<std::uint64_t> g_generation{0};
constinit std::atomic<ForkLocalBase*> g_fork_locals{nullptr};

std::array<ForkHooks, kMaxForkHooks> g_hooks{};
constinit std::atomic<std::size_t> g_hook_count{0};

// The process-wide tables built on first use, built here once: a child
// forked while another thread builds one would wait for that thread forever.
void build_shared_tables() {
    font::build_shared_font_tables();
    (void)parser::Keyword::lookup("BT");
    (void)model::predefined_colorspaces();
    (void)utils::pdf_doc_encoding();
    (void)codec::ccitt::mode_tree();
    (void)codec::ccitt::white_tree();
    (void)codec::ccitt::black_tree();
    (void)codec::asciihexdecode({});
    (void)layout::SharedGlyphStyle().get();
    (void)layout::SharedPathStyle().get();
    // ICU's, under ICU's lock; the build also takes the shared C++
    // runtime's per-thread data on the thread that runs it (see threads.hpp).
    layout::bidi::load_normalizer();
    // Registers its own fork handler on first use.
    (void)meter::process_generation();
}

void before_fork() {
    // Past the wait, the fork goes on (see limits::kForkWaitMillis).
    (void)utils::fork_gate::close(std::chrono::milliseconds(limits::kForkWaitMillis));
    const std::size_t n = g_hook_count.load();
    for (std::size_t i = n; i-- > 0;)
        if (g_hooks[i].prepare) g_hooks[i].prepare();
}

void after_fork_in_parent() {
    const std::size_t n = g_hook_count.load();
    for (std::size_t i = 0; i < n; ++i)
        if (g_hooks[i].parent) g_hooks[i].parent();
    utils::fork_gate::open();
}

void after_fork_in_child() {
    g_generation.fetch_add(1);
    renew_fork_locals();
    const std::size_t n = g_hook_count.load();
    for (std::size_t i = 0; i < n; ++i)
        if (g_hooks[i].child) g_hooks[i].child();
    utils::fork_gate::reset_in_child();
}

}  // namespace

std::uint64_t fork_generation() { return g_generation.load(); }

ForkLocalBase::ForkLocalBase() {
    next_ = g_fork_locals.load();
    while (!g_fork_locals.compare_exchange_weak(next_, this)) {}
}

void renew_fork_locals() {
    for (ForkLocalBase* p = g_fork_locals.load(); p != nullptr; p = p->next_) p->renew();
}

void add_fork_hooks(const ForkHooks& hooks) {
    const std::size_t i = g_hook_count.load();
    if (i >= kMaxForkHooks) throw std::length_error("too many fork hooks");
    g_hooks[i] = hooks;
    g_hook_count.store(i + 1);
}

void forget_threads(std::vector<std::thread>& threads) noexcept {
    for (std::thread& t : threads)
        if (t.joinable()) leave_behind(std::move(t));
    threads.clear();
}

void join_or_forget(std::thread& t) noexcept {
    if (!t.joinable()) return;
    // A thread cannot join itself, and the system may refuse a join (the
    // thread is gone).
    if (t.get_id() != std::this_thread::get_id()) {
        try {
            t.join();
            return;
        } catch (const std::system_error&) {}
    }
    leave_behind(std::move(t));
}

void install_fork_handler() {
    // Once: a handler registered twice would run twice.
    static const int installed = [] {
        build_shared_tables();
        return pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);
    }();
    (void)installed;
}

}  // namespace tessera::api
