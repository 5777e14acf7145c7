#include "engine/http/server.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/concurrency/thread_name.hpp"
#include "base/log.hpp"
#include "base/memory_trim.hpp"
#include "engine/http/beast_stream.hpp"
#include "os/socket_owner.hpp"
#include "os/threads.hpp"

namespace tavo::engine::http {
namespace {

using namespace detail;  // NOLINT(google-build-using-namespace)
using tcp = net::ip::tcp;

constexpr const char* kTarget = "tavo_revera_engin::http::server";
constexpr std::uint32_t kHeaderLimit = 64 * 1024;
// What a resting connection reads at once when its next request begins.
constexpr std::size_t kIdleReadSize = 4096;
// Unread request bodies up to this size are skipped to keep the connection.
constexpr std::uint64_t kDrainLimit = 64 * 1024;
// After a reply to a request whose body was not read, how long and how much of what the
// client still sends is dropped before the connection closes.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::uint64_t kLingerBytes = 8 * 1024 * 1024;

// A warning that may come again and again while a condition lasts: said at once, then at
// most once a minute, with how often it was left out meanwhile.
class RateLimitedWarning {
  public:
    static constexpr std::chrono::seconds kInterval{60};

    // Whether to say it now; `left_out` receives how many times it was not said since.
    bool due(std::uint64_t& left_out) {
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard lock(mu_);
        if (said_ && now - last_ < std::chrono::steady_clock::duration(kInterval).count()) {
            ++left_out_;
            return false;
        }
        said_ = true;
        last_ = now;
        left_out = std::exchange(left_out_, 0);
        return true;
    }

  private:
    std::mutex mu_;
    bool said_ = false;
    std::int64_t last_ = 0;
    std::uint64_t left_out_ = 0;
};

std::string left_out_note(std::uint64_t left_out) {
    return left_out == 0 ? std::string()
                         : fmt::format(" ({} more times since the last warning)", left_out);
}

// The descriptors the process holds now, told by the size Linux gives the descriptor
// folder (since 6.2): one call, whatever the number open. None where the size is not given.
std::optional<std::size_t> open_descriptors_at_once() {
    struct stat folder{};
    if (::stat("/proc/self/fd", &folder) != 0 || folder.st_size <= 0) return std::nullopt;
    return static_cast<std::size_t>(folder.st_size);
}

// The descriptors the process holds now, by reading every entry of the descriptor folder:
// a cost that grows with the number open. Reading the folder takes one descriptor itself,
// so none left reads as the limit reached.
std::optional<std::size_t> count_open_descriptors(rlim_t limit) {
    DIR* dir = ::opendir("/proc/self/fd");
    if (dir == nullptr) {
        if (errno == EMFILE || errno == ENFILE) return static_cast<std::size_t>(limit);
        return std::nullopt;
    }
    std::size_t open = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    // The folder's own descriptor was counted and is closed again.
    if (open > 0) --open;
    return open;
}

// The descriptors the process could still open, its soft limit less those open now, told
// for each accepted connection at a cost that does not grow with the connections open (a
// full count at each of 10,000 connections kept new clients waiting for tens of seconds).
// Where the kernel does not tell the number at once, the descriptors besides the server's
// own connections are counted in full at most every `kRecount`, and the connections open
// are added to that; near the reserve they are counted at every accept, as the rest of the
// engine may have opened more since. Used on the accepting strand only.
class FreeDescriptors {
  public:
    static constexpr std::chrono::milliseconds kRecount{250};

    // Nothing when it cannot be told (no /proc, no limit). `connections`: the server's
    // connections open now; `reserve`: the descriptors to keep free.
    std::optional<std::size_t> now(std::size_t connections, std::size_t reserve) {
        rlimit limit{};
        if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
            return std::nullopt;
        std::optional<std::size_t> open = open_descriptors_at_once();
        if (!open) {
            const auto at = std::chrono::steady_clock::now();
            const bool near_reserve =
                !others_ || *others_ + connections + 2 * reserve >= limit.rlim_cur;
            if (near_reserve || at - counted_at_ >= kRecount) {
                const auto counted = count_open_descriptors(limit.rlim_cur);
                if (!counted) return std::nullopt;
                others_ = *counted > connections ? *counted - connections : 0;
                counted_at_ = at;
            }
            open = *others_ + connections;
        }
        return limit.rlim_cur > *open ? static_cast<std::size_t>(limit.rlim_cur - *open) : 0;
    }

  private:
    std::optional<std::size_t> others_;
    std::chrono::steady_clock::time_point counted_at_{};
};

class ServerImpl;

// The processors the process may run on. A loop beyond them only takes turns on a core with
// another loop, and each turn costs a context switch a request.
std::size_t usable_processors() { return os::granted_processors(); }

// The connections each event loop holds now. Shared with the connections' seats, which may
// end after the loops do.
struct LoopCounts {
    explicit LoopCounts(std::size_t loops) : held(loops) {}
    std::vector<std::atomic<std::size_t>> held;
};

// A connection's place on its loop, counted while the connection lives.
class LoopSeat {
  public:
    LoopSeat() = default;
    LoopSeat(std::shared_ptr<LoopCounts> counts, std::size_t loop)
        : counts_(std::move(counts)), loop_(loop) {}
    LoopSeat(LoopSeat&& other) noexcept : counts_(std::move(other.counts_)), loop_(other.loop_) {}
    LoopSeat& operator=(LoopSeat&& other) noexcept {
        if (this != &other) {
            leave();
            counts_ = std::move(other.counts_);
            loop_ = other.loop_;
        }
        return *this;
    }
    LoopSeat(const LoopSeat&) = delete;
    LoopSeat& operator=(const LoopSeat&) = delete;
    ~LoopSeat() { leave(); }

  private:
    void leave() {
        if (counts_) counts_->held[loop_].fetch_sub(1, std::memory_order_release);
        counts_.reset();
    }
    std::shared_ptr<LoopCounts> counts_;
    std::size_t loop_ = 0;
};

// The server's event loops: an io_context and a thread each. A context made for one thread
// runs the completions of operations that finish at once on that thread, and never wakes
// another thread to watch the sockets while it handles one.
class EventLoops {
  public:
    explicit EventLoops(std::size_t count) {
        if (count == 0) count = usable_processors();
        counts_ = std::make_shared<LoopCounts>(count);
        for (std::size_t i = 0; i < count; ++i) {
            contexts_.push_back(std::make_unique<net::io_context>(1));
            guards_.emplace_back(net::make_work_guard(*contexts_.back()));
        }
        producers_ = std::make_unique<net::io_context>(1);
        guards_.emplace_back(net::make_work_guard(*producers_));
        threads_.reserve(count + 1);
        try {
            for (std::size_t i = 0; i < count; ++i) start_thread(*contexts_[i]);
            start_thread(*producers_);
        } catch (...) {
            end();
            throw;
        }
    }
    EventLoops(const EventLoops&) = delete;
    EventLoops& operator=(const EventLoops&) = delete;

    // What is still queued on a loop (the connections still open) goes with its context.
    ~EventLoops() { end(); }

    // Where a new connection goes: the first loop holding fewer than `spread` connections;
    // once every loop holds that many, the first holding fewer than `filled`; and once every
    // loop holds that many, the loop holding fewest. A loop sleeps whenever none of its
    // connections has a request waiting and is woken for the next one (a context switch
    // and a wake-up, which cost more than answering a small request). A few connections go
    // to each loop in turn, so that a client with a handful of busy ones has several cores;
    // beyond them the connections are gathered on the first loops, which stay busy, and the
    // last loops join in as connections grow. The seat it returns counts the connection on
    // its loop until the connection ends. Called on the accepting strand only.
    struct Seat {
        net::io_context* context = nullptr;
        LoopSeat seat;
    };
    // Where streamed replies make their chunks: a thread apart from the loops. A stream
    // that follows a scan turns each of its events into text (thousands of small blocks
    // made and freed, the allocator's lock shared with the scan's threads), and on a loop
    // that held the loop for tens of milliseconds at a time while its other connections'
    // requests waited to be read. The loops only write the chunks.
    [[nodiscard]] net::any_io_executor producers() const { return producers_->get_executor(); }

    Seat place_connection(std::size_t spread, std::size_t filled) {
        const auto first_below = [&](std::size_t bound) -> std::optional<std::size_t> {
            for (std::size_t i = 0; i < contexts_.size(); ++i) {
                if (counts_->held[i].load(std::memory_order_acquire) < bound) return i;
            }
            return std::nullopt;
        };
        std::optional<std::size_t> chosen = first_below(spread);
        if (!chosen) chosen = first_below(filled);
        if (!chosen) {
            std::size_t fewest = std::numeric_limits<std::size_t>::max();
            for (std::size_t i = 0; i < contexts_.size(); ++i) {
                const std::size_t held = counts_->held[i].load(std::memory_order_acquire);
                if (held < fewest) {
                    fewest = held;
                    chosen = i;
                }
            }
        }
        const std::size_t loop = chosen.value_or(0);
        counts_->held[loop].fetch_add(1, std::memory_order_relaxed);
        return Seat{contexts_[loop].get(), LoopSeat(counts_, loop)};
    }

    // Stops every loop and waits for its thread. The contexts stay, so what is handed to
    // them later (a blocking job finishing for a request that was cut off) is only queued.
    void end() {
        guards_.clear();
        for (auto& context : contexts_) context->stop();
        producers_->stop();
        for (auto& thread : threads_) {
            if (!thread.joinable()) continue;
            // Ended from one of its own handlers, a loop cannot wait for its own thread.
            if (thread.get_id() == std::this_thread::get_id()) {
                thread.detach();
            } else {
                thread.join();
            }
        }
    }

  private:
    void start_thread(net::io_context& loop) {
        threads_.emplace_back([context = &loop] {
            base::name_current_thread("tavo-revera-engin-http-loop");
            // A handler that throws would end run(); the loop goes on instead.
            for (;;) {
                try {
                    context->run();
                    return;
                } catch (const std::exception& e) {
                    TAVO_ERROR(kTarget, "an event loop's handler failed: {}", e.what());
                } catch (...) {
                    TAVO_ERROR(kTarget, "an event loop's handler failed");
                }
            }
        });
    }

    std::vector<std::unique_ptr<net::io_context>> contexts_;
    // Declared after the loops' contexts, so it goes first: a stream's chunk still being made
    // there holds its connection, whose socket belongs to a loop's context.
    std::unique_ptr<net::io_context> producers_;
    std::vector<net::executor_work_guard<net::io_context::executor_type>> guards_;
    std::vector<std::thread> threads_;
    std::shared_ptr<LoopCounts> counts_;
};

// A request body above this size is parsed into many small blocks (JSON nodes) spread over
// the allocator's arenas; freed, they stay with the process.
constexpr std::uint64_t kTrimAfterBody = 1024 * 1024;

// Trims once it ends, when armed: a request with a large body arms it.
struct LargeBodyTrim {
    bool armed = false;
    LargeBodyTrim() = default;
    LargeBodyTrim(const LargeBodyTrim&) = delete;
    LargeBodyTrim& operator=(const LargeBodyTrim&) = delete;
    ~LargeBodyTrim() {
        if (armed) base::release_freed_memory_soon();
    }
};

std::int64_t steady_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What a connection is doing; read and changed on its strand only.
enum class Phase {
    Waiting,    // for the next request: idle, or its header is arriving
    Receiving,  // a handler reads the request body
    Handling,   // a handler runs
    Writing,    // the reply goes out
    Streaming,  // a streamed reply (server-sent events) goes out
    WebSocket,  // the connection belongs to a websocket session
};

class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, std::shared_ptr<ServerImpl> server, LoopSeat seat,
               net::any_io_executor producers);
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // `self` holds the connection from the spawn on: the coroutine first runs on its event
    // loop's thread, maybe after the accepting side has dropped its reference.
    net::awaitable<void> run(std::shared_ptr<Connection> self);
    [[nodiscard]] net::any_io_executor executor() { return executor_; }
    // Called on any thread; the work is done on the connection's strand.
    void stop();
    void close();
    // Since when the connection has rested between requests, or -1 while it is busy. Read
    // from any thread.
    [[nodiscard]] std::int64_t idle_since() const {
        return idle_since_.load(std::memory_order_relaxed);
    }
    // Marks the connection, resting since `since`, busy until its close has run on its
    // strand, so that the next arrival looking for room never picks it a second time and is
    // let in for a slot that only one gets. False when it is no longer resting since then.
    bool claim_for_close(std::int64_t since) {
        return idle_since_.compare_exchange_strong(since, -1, std::memory_order_relaxed);
    }

  private:
    class Body;

    // The time limit of what the connection does next, or none. Only the deadline moves:
    // the watchdog timer, armed at most `watch_step_` ahead, closes the socket once the
    // deadline has passed. (The stream's own timeouts start and cancel a timer for every
    // read and write, and each cancelled wait woke another thread: several per request.)
    void expires_after(std::chrono::steady_clock::duration limit);
    void expires_never() { deadline_.reset(); }
    void arm_watchdog(std::chrono::steady_clock::time_point at);
    void on_watchdog();

    // Reads what the client sent next into `buffer_`: at once when it is already there,
    // otherwise once the socket is readable.
    net::awaitable<boost::system::error_code> read_more(std::size_t size);
    // Parses what `buffer_` holds into `parser` and reads more until its header is whole.
    net::awaitable<boost::system::error_code> read_header(
        bhttp::request_parser<bhttp::string_body>& parser);
    enum class WriteBody {
        Whole,
        HeadOnly,               // the answer to HEAD: the length the body has, not the body
        HeadOnlyUnknownLength,  // the answer to HEAD for a streamed reply
    };
    net::awaitable<bool> write_reply(Reply& reply, unsigned version, bool keep_alive,
                                     WriteBody body = WriteBody::Whole);
    // Sends the buffers: as much as the socket takes at once, the rest once it has room.
    net::awaitable<bool> send(std::vector<net::const_buffer> buffers);
    net::awaitable<void> stream_reply(Reply& reply, unsigned version);
    void close_socket();
    net::awaitable<void> discard_unread_body();

    // Its place on its loop, left as the connection ends.
    LoopSeat seat_;
    beast::tcp_stream stream_;
    net::any_io_executor executor_;
    // Where a streamed reply's chunks are made, off the connection's loop.
    net::any_io_executor producers_;
    // The socket is in non-blocking mode, so a reply is written at once and only waits,
    // through the reactor, when the socket has no room (an asynchronous write that completes
    // at once is still handed to the context's queue and run from there).
    bool nonblocking_ = false;
    beast::flat_buffer buffer_;
    std::shared_ptr<ServerImpl> server_;
    std::string remote_;
    // On the connection's strand only.
    Phase phase_ = Phase::Waiting;
    bool body_failed_ = false;     // the request body could not be read whole
    std::uint64_t body_read_ = 0;  // the bytes of the current request's body read so far
    std::shared_ptr<ChunkSource> streaming_;
    std::function<void(bool)> close_websocket_;
    std::atomic<std::int64_t> idle_since_{-1};
    // On the connection's strand only.
    net::steady_timer watchdog_;
    std::chrono::steady_clock::duration watch_step_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool watching_ = false;
};

// The listening side and the connections' registry; its handle starts and ends the loops.
class ServerImpl final : public std::enable_shared_from_this<ServerImpl> {
  public:
    ServerImpl(net::io_context& context, BoxedFilter service, ServerOptions options)
        : acceptor_(net::make_strand(context)),
          backoff_timer_(acceptor_.get_executor()),
          service_(std::move(service)),
          options_(options) {}

    base::Result<void> bind(const std::string& host, std::uint16_t port) {
        boost::system::error_code ec;
        const auto address = net::ip::make_address(host, ec);
        if (ec)
            return base::Error::format("invalid listening address '{}': {}", host, ec.message());
        const tcp::endpoint endpoint(address, port);
        acceptor_.open(endpoint.protocol(), ec);
        if (!ec) acceptor_.set_option(net::socket_base::reuse_address(true), ec);
        if (!ec) acceptor_.bind(endpoint, ec);
        if (!ec) acceptor_.listen(net::socket_base::max_listen_connections, ec);
        if (ec) {
            return base::Error::format("failed to listen on {}:{}: {}", host, port, ec.message());
        }
        port_ = acceptor_.local_endpoint(ec).port();
        return base::ok();
    }

    void start_accepting() {
        net::co_spawn(acceptor_.get_executor(), accept_loop(shared_from_this()), net::detached);
    }

    std::uint16_t port() const { return port_; }

    void stop() {
        stopping_ = true;
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            boost::system::error_code ec;
            self->acceptor_.close(ec);
            self->backoff_timer_.cancel();
        });
        for (auto& c : live()) c->stop();
    }

    void close_all() {
        for (auto& c : live()) c->close();
    }

    bool wait_drained(std::chrono::milliseconds timeout) {
        std::unique_lock lock(mu_);
        return drained_.wait_for(lock, timeout, [this] { return open_ == 0; });
    }

    std::size_t open_connections() const {
        std::lock_guard lock(mu_);
        return open_;
    }

    // Counted after the connection stopped resting: whoever sees the count also sees it busy.
    void request_begun() { requests_begun_.fetch_add(1, std::memory_order_release); }
    [[nodiscard]] std::uint64_t requests_begun() const {
        return requests_begun_.load(std::memory_order_acquire);
    }

    // Connections go to `loops` from now on; nullptr: the loops are going, and a new
    // connection is closed.
    void use_loops(EventLoops* loops) {
        std::lock_guard lock(loops_mu_);
        loops_ = loops;
    }

    [[nodiscard]] bool stopping() const { return stopping_; }
    [[nodiscard]] const BoxedFilter& service() const { return service_; }
    // Once no loop runs a connection, the routes (and the application state they hold) are
    // let go here, so that they are freed by their owner while the engine's pools are still
    // there, not with whatever task of the server a stopped pool drops last.
    void drop_service() { service_ = BoxedFilter{}; }
    [[nodiscard]] const ServerOptions& options() const { return options_; }

    // Whether the program at the other end of `fd` runs as this engine's own user or as
    // root. Another account's program is refused whatever it asks: the engine reads and
    // changes this user's files, which that account cannot. An end whose owner cannot be
    // told (another machine, already closed) is refused too.
    bool admits_peer(int fd, const std::string& remote) {
        const std::optional<uid_t> owner = os::peer_socket_owner(fd);
        if (owner && (*owner == own_uid_ || *owner == 0)) return true;
        std::uint64_t left_out = 0;
        if (peer_warning_.due(left_out)) {
            TAVO_WARN(kTarget, "refused a connection from {}: {}{}", remote,
                      owner ? fmt::format("it belongs to uid {}, not this engine's user", *owner)
                            : std::string("its owner cannot be told"),
                      left_out_note(left_out));
        }
        return false;
    }

    void connection_ended() {
        std::lock_guard lock(mu_);
        --open_;
        if (open_ == 0) drained_.notify_all();
    }

  private:
    // Under the cap there is room; at it, the connection idle longest is closed to make
    // room, and without an idle one there is none. The cap is reached early when the rest
    // of the engine (databases, photos being read, models) holds so many descriptors that
    // fewer than the reserve are free: the next accept would fail otherwise, and a client
    // would wait in the backlog while accepting backs off.
    bool make_room() {
        const std::size_t cap =
            options_.max_connections > 0 ? options_.max_connections : default_max_connections();
        bool short_of_descriptors = false;
        if (const std::size_t open = open_connections(); open >= cap) {
            // at the configured cap
        } else if (const auto spare = free_descriptors_.now(open, options_.descriptor_reserve);
                   spare && *spare < options_.descriptor_reserve) {
            short_of_descriptors = true;
        } else {
            return true;
        }
        if (short_of_descriptors) {
            std::uint64_t left_out = 0;
            if (descriptor_warning_.due(left_out)) {
                TAVO_WARN(kTarget,
                          "fewer than {} file descriptors are free; the connection idle longest "
                          "is closed for each new one{}",
                          options_.descriptor_reserve, left_out_note(left_out));
            }
        }
        std::shared_ptr<Connection> oldest;
        for (;;) {
            oldest.reset();
            std::int64_t oldest_since = 0;
            for (auto& c : live()) {
                const auto since = c->idle_since();
                if (since < 0) continue;
                if (!oldest || since < oldest_since) {
                    oldest = c;
                    oldest_since = since;
                }
            }
            // A request arrived on it meanwhile: the next one idle longest, if any.
            if (!oldest || oldest->claim_for_close(oldest_since)) break;
        }
        if (!oldest) {
            std::uint64_t left_out = 0;
            if (cap_warning_.due(left_out)) {
                TAVO_WARN(kTarget,
                          "{} connections are open and busy; new connections are closed until "
                          "one ends{}",
                          open_connections(), left_out_note(left_out));
            }
            return false;
        }
        // Its descriptor is freed on its strand; the count drops when it is gone, so the
        // new connection is let in at once and the cap may be passed by one for a moment.
        oldest->close();
        return true;
    }

    std::vector<std::shared_ptr<Connection>> live() {
        std::vector<std::shared_ptr<Connection>> out;
        std::lock_guard lock(mu_);
        for (auto& weak : connections_) {
            if (auto c = weak.lock()) out.push_back(std::move(c));
        }
        return out;
    }

    // Errors that mean the process is out of descriptors or memory for sockets: retrying
    // at once fails the same way, so accepting pauses while open connections finish.
    static bool out_of_resources(const boost::system::error_code& ec) {
        return ec == net::error::no_descriptors ||
               ec == boost::system::errc::too_many_files_open_in_system ||
               ec == net::error::no_buffer_space || ec == net::error::no_memory;
    }

    static net::awaitable<void> accept_loop(std::shared_ptr<ServerImpl> self) {
        auto backoff = self->options_.accept_backoff;
        bool backing_off = false;
        for (;;) {
            auto [ec, socket] =
                co_await self->acceptor_.async_accept(net::as_tuple(net::use_awaitable));
            if (self->stopping_ || ec == net::error::operation_aborted) co_return;
            if (ec) {
                if (!out_of_resources(ec)) {
                    TAVO_WARN(kTarget, "failed to accept a connection: {}", ec.message());
                    continue;
                }
                if (!backing_off) {
                    std::uint64_t left_out = 0;
                    if (self->accept_warning_.due(left_out)) {
                        TAVO_WARN(kTarget,
                                  "failed to accept a connection: {}; accepting pauses until "
                                  "connections close{}",
                                  ec.message(), left_out_note(left_out));
                    }
                    backing_off = true;
                }
                self->backoff_timer_.expires_after(backoff);
                co_await self->backoff_timer_.async_wait(net::as_tuple(net::use_awaitable));
                backoff = std::min(backoff * 2, self->options_.accept_backoff_max);
                continue;
            }
            if (backing_off) {
                TAVO_INFO(kTarget, "accepting connections again");
                backing_off = false;
                backoff = self->options_.accept_backoff;
            }
            if (!self->make_room()) {
                boost::system::error_code ignored;
                socket.close(ignored);
                continue;
            }
            self->place(std::move(socket));
        }
    }

    // Moves the accepted socket to the next event loop and starts its connection there.
    void place(tcp::socket accepted) {
        std::lock_guard loops_lock(loops_mu_);
        boost::system::error_code ec;
        if (loops_ == nullptr) {
            accepted.close(ec);
            return;
        }
        const auto protocol = accepted.local_endpoint(ec).protocol();
        if (ec) {
            accepted.close(ec);
            return;
        }
        const auto fd = accepted.release(ec);
        if (ec) {
            TAVO_WARN(kTarget, "failed to take over an accepted connection: {}", ec.message());
            accepted.close(ec);
            return;
        }
        auto seat =
            loops_->place_connection(std::max<std::size_t>(1, options_.gathered_connections),
                                     std::max<std::size_t>(1, options_.filled_connections));
        tcp::socket socket(net::make_strand(*seat.context));
        socket.assign(protocol, fd, ec);
        if (ec) {
            TAVO_WARN(kTarget, "failed to take over an accepted connection: {}", ec.message());
            ::close(fd);
            return;
        }
        {
            std::lock_guard lock(mu_);
            ++open_;
            // The ended connections' entries go once they are as many as the open ones, so
            // that an accept costs the same however many connections are open.
            if (connections_.size() >= 2 * open_ + 16) {
                std::erase_if(connections_, [](const auto& w) { return w.expired(); });
            }
        }
        auto connection = std::make_shared<Connection>(std::move(socket), shared_from_this(),
                                                       std::move(seat.seat), loops_->producers());
        {
            std::lock_guard lock(mu_);
            connections_.push_back(connection);
        }
        net::co_spawn(connection->executor(), connection->run(connection), net::detached);
    }

    tcp::acceptor acceptor_;
    net::steady_timer backoff_timer_;  // on the acceptor's strand
    BoxedFilter service_;
    ServerOptions options_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    RateLimitedWarning cap_warning_;
    RateLimitedWarning descriptor_warning_;
    RateLimitedWarning accept_warning_;
    RateLimitedWarning peer_warning_;
    const uid_t own_uid_ = ::geteuid();
    FreeDescriptors free_descriptors_;  // on the acceptor's strand
    mutable std::mutex mu_;
    std::condition_variable drained_;
    std::size_t open_ = 0;  // connections whose socket is still held
    std::vector<std::weak_ptr<Connection>> connections_;
    std::atomic<std::uint64_t> requests_begun_{0};
    // Held while a connection is placed on a loop, so the loops cannot go meanwhile.
    std::mutex loops_mu_;
    EventLoops* loops_ = nullptr;
};

// What start() hands out: the server and its event loops, which end with it.
class ServerHandle final : public Server {
  public:
    ServerHandle(std::shared_ptr<ServerImpl> impl, std::unique_ptr<EventLoops> loops)
        : impl_(std::move(impl)), loops_(std::move(loops)) {
        impl_->use_loops(loops_.get());
    }
    ServerHandle(const ServerHandle&) = delete;
    ServerHandle& operator=(const ServerHandle&) = delete;
    ~ServerHandle() override {
        stop_loops();
        loops_.reset();  // the connections still queued go while the server is alive
    }

    [[nodiscard]] std::uint16_t port() const override { return impl_->port(); }
    void stop() override { impl_->stop(); }
    void close_all() override { impl_->close_all(); }
    void stop_loops() override {
        impl_->stop();
        impl_->use_loops(nullptr);
        loops_->end();
        impl_->drop_service();
    }
    bool wait_drained(std::chrono::milliseconds timeout) override {
        return impl_->wait_drained(timeout);
    }
    [[nodiscard]] std::size_t open_connections() const override {
        return impl_->open_connections();
    }
    [[nodiscard]] std::uint64_t requests_begun() const override { return impl_->requests_begun(); }

  private:
    std::shared_ptr<ServerImpl> impl_;
    std::unique_ptr<EventLoops> loops_;
};

// Reads the body of the current request when a route first asks for it.
class Connection::Body final : public BodySource {
  public:
    Body(Connection& connection, bhttp::request_parser<bhttp::string_body>& parser)
        : connection_(connection), parser_(parser) {}

    net::awaitable<base::Result<std::string>> read_all(std::uint64_t limit) override {
        auto& c = connection_;
        if (parser_.is_done()) co_return std::move(parser_.get().body());
        if (c.body_failed_) co_return base::Error("the request body could not be read");
        if (const auto length = parser_.content_length(); length && *length > limit) {
            c.body_failed_ = true;
            co_return base::Error(fmt::format("request body is larger than {} bytes", limit), 413);
        }
        if (c.server_->stopping()) {
            c.body_failed_ = true;
            co_return base::Error("the engine is shutting down", 503);
        }
        parser_.body_limit(limit);
        c.phase_ = Phase::Receiving;
        c.expires_after(c.server_->options().body_timeout);
        const auto expect = parser_.get()[bhttp::field::expect];
        if (beast::iequals(expect, "100-continue")) {
            bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_,
                                                     parser_.get().version()};
            auto [ec, n] =
                co_await bhttp::async_write(c.stream_, go_on, net::as_tuple(net::use_awaitable));
            if (ec) co_return failed(ec);
        }
        // A small body often came with its header: what is here already is parsed at
        // once, and the stream is read only for the rest.
        while (c.buffer_.size() > 0 && !parser_.is_done()) {
            boost::system::error_code ec;
            const auto used = parser_.put(c.buffer_.data(), ec);
            c.buffer_.consume(used);
            if (ec == bhttp::error::need_more) break;
            if (ec) co_return failed(ec);
            if (used == 0) break;
        }
        if (!parser_.is_done()) {
            auto [ec, n] = co_await bhttp::async_read(c.stream_, c.buffer_, parser_,
                                                      net::as_tuple(net::use_awaitable));
            if (ec) co_return failed(ec);
        }
        c.expires_never();
        c.phase_ = Phase::Handling;
        c.body_read_ = parser_.get().body().size();
        co_return std::move(parser_.get().body());
    }

  private:
    // The rest of the body will never be read: the connection ends after this request.
    base::Error failed(const boost::system::error_code& ec) {
        connection_.body_failed_ = true;
        connection_.body_read_ = parser_.get().body().size();
        connection_.phase_ = Phase::Handling;
        if (ec == bhttp::error::body_limit) {
            return base::Error("request body is larger than its limit", 413);
        }
        return base::Error(ec.message());
    }

    Connection& connection_;
    bhttp::request_parser<bhttp::string_body>& parser_;
};

Connection::Connection(tcp::socket socket, std::shared_ptr<ServerImpl> server, LoopSeat seat,
                       net::any_io_executor producers)
    : seat_(std::move(seat)),
      stream_(std::move(socket)),
      executor_(stream_.get_executor()),
      producers_(std::move(producers)),
      server_(std::move(server)),
      watchdog_(executor_) {
    // Every limit set is at least this long, so a deadline set later never falls before
    // the watchdog's next look.
    const auto& options = server_->options();
    watch_step_ = std::min<std::chrono::steady_clock::duration>(
        {options.idle_timeout, options.header_timeout, options.body_timeout, kLingerTime});
    if (watch_step_ <= std::chrono::steady_clock::duration::zero()) {
        watch_step_ = std::chrono::milliseconds(1);
    }
    boost::system::error_code ec;
    const auto endpoint = stream_.socket().remote_endpoint(ec);
    if (!ec) {
        remote_ = endpoint.address().is_v6()
                      ? fmt::format("[{}]:{}", endpoint.address().to_string(), endpoint.port())
                      : fmt::format("{}:{}", endpoint.address().to_string(), endpoint.port());
    }
}

Connection::~Connection() {
    // Its loop's count drops before the server's: whoever sees the connection gone also
    // sees its place free.
    seat_ = LoopSeat();
    server_->connection_ended();
}

void Connection::expires_after(std::chrono::steady_clock::duration limit) {
    const auto now = std::chrono::steady_clock::now();
    deadline_ = now + limit;
    if (!watching_) arm_watchdog(now + std::min(limit, watch_step_));
}

void Connection::arm_watchdog(std::chrono::steady_clock::time_point at) {
    watching_ = true;
    watchdog_.expires_at(at);
    watchdog_.async_wait([weak = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->on_watchdog();
    });
}

void Connection::on_watchdog() {
    watching_ = false;
    if (!deadline_) return;  // nothing is timed now; the next limit arms the watchdog again
    const auto now = std::chrono::steady_clock::now();
    if (now >= *deadline_) {
        // What beast's own timeout did: the pending read or write ends with an error.
        deadline_.reset();
        close_socket();
        return;
    }
    arm_watchdog(std::min(*deadline_, now + watch_step_));
}

void Connection::close_socket() {
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
}

void Connection::stop() {
    net::post(executor_, [self = shared_from_this()] {
        switch (self->phase_) {
            case Phase::Waiting:
            case Phase::Receiving:
                self->close_socket();
                break;
            case Phase::Streaming:
                if (self->streaming_) self->streaming_->cancel();
                break;
            case Phase::WebSocket:
                if (self->close_websocket_) self->close_websocket_(false);
                break;
            case Phase::Handling:
            case Phase::Writing:
                break;  // the reply goes out, then the connection ends
        }
    });
}

void Connection::close() {
    net::post(executor_, [self = shared_from_this()] {
        if (self->phase_ == Phase::WebSocket) {
            if (self->close_websocket_) self->close_websocket_(true);
            return;
        }
        if (self->streaming_) self->streaming_->cancel();
        self->close_socket();
    });
}

net::awaitable<void> Connection::run(std::shared_ptr<Connection> self) {
    const auto& options = server_->options();
    {
        boost::system::error_code ec;
        stream_.socket().non_blocking(true, ec);
        nonblocking_ = !ec;
    }
    // Asked while the other end is surely still connected; its answer holds for the
    // connection's life, as an accepted socket never changes hands.
    const bool admitted = server_->admits_peer(stream_.socket().native_handle(), remote_);
    for (;;) {
        phase_ = Phase::Waiting;
        if (server_->stopping()) break;
        // Between requests the connection may rest for the idle time; once a request has
        // begun, its header must be complete within the header time.
        if (buffer_.size() == 0) {
            expires_after(options.idle_timeout);
            idle_since_.store(steady_now_ms(), std::memory_order_relaxed);
            const auto ec = co_await read_more(kIdleReadSize);
            idle_since_.store(-1, std::memory_order_relaxed);
            if (ec) break;
        }
        // Made before the request's parser, document and reply, so that it ends after them:
        // their memory is free by the time the trim looks for free memory.
        LargeBodyTrim trim_after_large_body;
        body_read_ = 0;
        bhttp::request_parser<bhttp::string_body> parser;
        parser.header_limit(kHeaderLimit);
        // Each route bounds the body it reads; nothing is read before a route asks.
        parser.body_limit(boost::none);
        // A request has begun: from here on the connection is never the one closed to make room.
        server_->request_begun();
        expires_after(options.header_timeout);
        const auto ec = co_await read_header(parser);
        expires_never();
        if (ec) {
            if (ec != bhttp::error::end_of_stream && ec != net::error::eof &&
                ec != net::error::operation_aborted && ec != net::error::bad_descriptor &&
                ec != net::error::connection_reset && ec != beast::error::timeout) {
                TAVO_DEBUG(kTarget, "malformed request from {}: {}", remote_, ec.message());
                Reply bad = Reply::text(400, "Bad Request");
                co_await write_reply(bad, 11, false);
            }
            break;
        }
        phase_ = Phase::Handling;
        body_failed_ = false;
        const auto& head = parser.get();
        if (!admitted) {
            // No route, websocket or stream runs: the request is answered as it is framed.
            Reply refused = Reply::text(403, "Forbidden");
            if (co_await write_reply(refused, head.version(), false) && !parser.is_done())
                co_await discard_unread_body();
            break;
        }
        Headers headers;
        for (const auto& field : head) {
            headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        }
        const unsigned version = head.version();
        if (const auto refusal = framing_refusal(version, headers)) {
            TAVO_DEBUG(kTarget, "refused the framing of a request from {}: {}", remote_, *refusal);
            Reply bad = Reply::text(400, std::string(*refusal));
            co_await write_reply(bad, version, false);
            break;
        }
        // HEAD is answered as the GET of the same target, without the body.
        const bool head_only = head.method() == bhttp::verb::head;
        Request request(std::string(head.method_string()), std::string(head.target()),
                        std::move(headers), version == 10 ? "HTTP/1.0" : "HTTP/1.1", remote_);
        request.set_body_source(std::make_shared<Body>(*this, parser));
        request.set_upgradable(true);
        bool keep_alive = head.keep_alive();

        auto outcome = co_await server_->service().apply(request);
        // A chunked body has no length: what was read counts.
        if (const auto length = parser.content_length();
            (length && *length > kTrimAfterBody) || body_read_ > kTrimAfterBody) {
            trim_after_large_body.armed = true;
        }
        Reply reply;
        if (outcome.is_reply()) {
            reply = std::move(outcome.reply());
        } else {
            TAVO_DEBUG(kTarget, "rejected: {}", outcome.rejection().debug());
            reply = outcome.rejection().standard_reply();
        }
        // A session or a stream that would begin after the shutdown began would never be
        // told to end.
        if (server_->stopping() && (reply.stream || (reply.upgrade && reply.status == 101))) {
            if (reply.stream) reply.stream->cancel();
            reply = Reply::text(503, "Service Unavailable");
        }

        if (reply.upgrade && reply.status == 101) {
            phase_ = Phase::WebSocket;
            // The websocket session waits through its stream's own operations.
            boost::system::error_code blocking_ec;
            stream_.socket().non_blocking(false, blocking_ec);
            co_await run_websocket(
                std::move(stream_), parser.get(), std::move(reply),
                [this](std::function<void(bool)> close) { close_websocket_ = std::move(close); });
            close_websocket_ = nullptr;
            co_return;
        }
        // A body that nobody read is still on the wire. A small one is read and dropped so
        // that the connection can serve the next request; otherwise the connection closes.
        // A body whose reading failed is never read again.
        if (!parser.is_done() && keep_alive && !reply.stream && !body_failed_ &&
            !server_->stopping()) {
            const auto length = parser.content_length();
            const bool waits_for_continue =
                beast::iequals(parser.get()[bhttp::field::expect], "100-continue");
            if (length && *length <= kDrainLimit && !waits_for_continue) {
                phase_ = Phase::Receiving;
                expires_after(options.body_timeout);
                auto [drain_ec, drained] = co_await bhttp::async_read(
                    stream_, buffer_, parser, net::as_tuple(net::use_awaitable));
                expires_never();
                phase_ = Phase::Handling;
                if (drain_ec) break;
            }
        }
        if (!parser.is_done() || body_failed_ || server_->stopping()) keep_alive = false;
        if (reply.stream && head_only) {
            // A stream has no length to announce: the head goes out alone, and the
            // connection closes after it.
            reply.stream->cancel();
            reply.stream.reset();
            co_await write_reply(reply, version, false, WriteBody::HeadOnlyUnknownLength);
            break;
        }
        if (reply.stream) {
            co_await stream_reply(reply, version);
            break;
        }
        const bool written = co_await write_reply(
            reply, version, keep_alive, head_only ? WriteBody::HeadOnly : WriteBody::Whole);
        if (written && !parser.is_done()) {
            co_await discard_unread_body();
            break;
        }
        if (!written || !keep_alive) break;
    }
    close_socket();
}

net::awaitable<void> Connection::discard_unread_body() {
    // Closing a socket that still has unread bytes resets the connection, and the client
    // may lose the reply before reading it. So our side ends first and what the client
    // still sends is read and dropped, for a short while.
    boost::system::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    phase_ = Phase::Waiting;  // a shutdown closes it at once
    expires_after(kLingerTime);
    std::uint64_t dropped = 0;
    char scratch[16 * 1024];
    while (dropped < kLingerBytes) {
        auto [read_ec, n] = co_await stream_.async_read_some(net::buffer(scratch),
                                                             net::as_tuple(net::use_awaitable));
        if (read_ec) break;
        dropped += n;
    }
    expires_never();
}

net::awaitable<boost::system::error_code> Connection::read_more(std::size_t size) {
    const auto space = buffer_.prepare(size);
    // The reactor reads at once when the socket may hold bytes, and otherwise queues the read
    // without a system call: the socket stays registered for readiness from its first read
    // on, and the reactor does the read when the socket becomes readable. A read of our own
    // before it, or a wait for readiness instead (which changes the registration each time),
    // cost two more system calls a request. The context runs on one thread, so a read done
    // at once is finished on this thread without waking another.
    auto [ec, n] =
        co_await stream_.socket().async_read_some(space, net::as_tuple(net::use_awaitable));
    if (!ec) buffer_.commit(n);
    co_return ec;
}

net::awaitable<boost::system::error_code> Connection::read_header(
    bhttp::request_parser<bhttp::string_body>& parser) {
    for (;;) {
        if (buffer_.size() > 0) {
            boost::system::error_code ec;
            const auto used = parser.put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec && ec != bhttp::error::need_more) co_return ec;
            if (parser.is_header_done()) co_return boost::system::error_code();
        }
        // As the parser's own reads do: the header may take up to its limit.
        const auto size = beast::read_size(buffer_, kHeaderLimit);
        if (size == 0) co_return beast::error_code(bhttp::error::buffer_overflow);
        auto ec = co_await read_more(size);
        if (ec == net::error::eof) {
            if (!parser.got_some()) co_return beast::error_code(bhttp::error::end_of_stream);
            ec = {};
            parser.put_eof(ec);
            if (!ec && !parser.is_header_done()) ec = bhttp::error::partial_message;
            co_return ec;
        }
        if (ec) co_return ec;
    }
}

net::awaitable<bool> Connection::write_reply(Reply& reply, unsigned version, bool keep_alive,
                                             WriteBody body) {
    const bool with_length =
        status_allows_body(reply.status) && body != WriteBody::HeadOnlyUnknownLength;
    const bool with_body = with_length && body == WriteBody::Whole;
    std::optional<SharedBody> shared;
    if (reply.shared_body && with_length) shared = std::move(*reply.shared_body);
    reply.shared_body.reset();
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(reply.status);
    res.reason(reason_phrase(reply.status));
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(keep_alive);
    if (with_length) res.content_length(shared ? shared->size() : reply.body.size());
    // The header is serialised here so that it and the body leave in one write, the body
    // straight from where it lies.
    std::string head;
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    serializer.split(true);
    boost::system::error_code ec;
    while (!ec && !serializer.is_header_done()) {
        serializer.next(ec, [&](boost::system::error_code&, const auto& buffers) {
            head += beast::buffers_to_string(buffers);
            serializer.consume(beast::buffer_bytes(buffers));
        });
    }
    if (ec) co_return false;
    std::vector<net::const_buffer> buffers;
    buffers.reserve(shared ? shared->parts.size() + 1 : 2);
    buffers.emplace_back(head.data(), head.size());
    if (shared && with_body) {
        for (const auto& part : shared->parts) buffers.emplace_back(part.data(), part.size());
    } else if (with_body && !reply.body.empty()) {
        buffers.emplace_back(reply.body.data(), reply.body.size());
    }
    co_return co_await send(std::move(buffers));
}

net::awaitable<bool> Connection::send(std::vector<net::const_buffer> buffers) {
    phase_ = Phase::Writing;
    beast::buffers_suffix<std::vector<net::const_buffer>> rest(std::move(buffers));
    if (nonblocking_) {
        while (beast::buffer_bytes(rest) > 0) {
            boost::system::error_code ec;
            const auto n = stream_.socket().write_some(rest, ec);
            if (ec == net::error::would_block || ec == net::error::try_again) break;
            if (ec) co_return false;
            rest.consume(n);
        }
        if (beast::buffer_bytes(rest) == 0) co_return true;
    }
    expires_after(server_->options().body_timeout);
    auto [ec, n] =
        co_await net::async_write(stream_.socket(), rest, net::as_tuple(net::use_awaitable));
    expires_never();
    co_return !ec;
}

net::awaitable<void> Connection::stream_reply(Reply& reply, unsigned version) {
    bhttp::response<bhttp::empty_body> res;
    res.version(version);
    res.result(reply.status);
    res.reason(reason_phrase(reply.status));
    for (auto& [name, value] : reply.headers) res.insert(name, value);
    res.keep_alive(false);
    res.chunked(true);
    bhttp::response_serializer<bhttp::empty_body> serializer(res);
    auto source = reply.stream;
    phase_ = Phase::Streaming;
    streaming_ = source;
    const auto write_timeout = server_->options().body_timeout;
    {
        expires_after(write_timeout);
        auto [ec, n] = co_await bhttp::async_write_header(stream_, serializer,
                                                          net::as_tuple(net::use_awaitable));
        expires_never();
        if (ec) {
            source->cancel();
            co_return;
        }
    }
    // The client going away shows up as the end of its side of the connection.
    net::co_spawn(
        executor_,
        [self = shared_from_this(), source]() -> net::awaitable<void> {
            char scratch[256];
            for (;;) {
                auto [ec, n] = co_await self->stream_.socket().async_read_some(
                    net::buffer(scratch), net::as_tuple(net::use_awaitable));
                if (ec) break;
            }
            source->cancel();
        },
        net::detached);
    for (;;) {
        // Made on the producers' thread; the connection goes on on its own loop once it is.
        auto next = co_await net::co_spawn(
            producers_,
            [source]() -> net::awaitable<ChunkSource::Next> { co_return co_await source->next(); },
            net::use_awaitable);
        if (next.kind == ChunkSource::Next::Kind::Chunk) {
            expires_after(write_timeout);
            auto [ec, n] =
                co_await net::async_write(stream_, bhttp::make_chunk(net::buffer(next.data)),
                                          net::as_tuple(net::use_awaitable));
            expires_never();
            if (ec) break;
        } else if (next.kind == ChunkSource::Next::Kind::End) {
            expires_after(write_timeout);
            [[maybe_unused]] auto [ec, n] = co_await net::async_write(
                stream_, bhttp::make_chunk_last(), net::as_tuple(net::use_awaitable));
            expires_never();
            break;
        } else {
            // A failed body is broken off: the client never sees a normal end.
            TAVO_DEBUG(kTarget, "aborting a streamed reply: {}", next.data);
            boost::system::error_code ignored;
            stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
            break;
        }
    }
    source->cancel();
    streaming_.reset();
}

}  // namespace

base::Result<std::shared_ptr<Server>> Server::start(net::io_context& context,
                                                    const std::string& host, std::uint16_t port,
                                                    BoxedFilter service, ServerOptions options) {
    auto server = std::make_shared<ServerImpl>(context, std::move(service), options);
    TAVO_TRY_VOID(server->bind(host, port));
    std::unique_ptr<EventLoops> loops;
    try {
        loops = std::make_unique<EventLoops>(options.event_loops);
    } catch (const std::exception& e) {
        return base::Error::format("failed to start the server's event loops: {}", e.what());
    }
    auto handle = std::make_shared<ServerHandle>(server, std::move(loops));
    server->start_accepting();
    return std::shared_ptr<Server>(std::move(handle));
}

std::size_t default_max_connections() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 4096;
    constexpr rlim_t kReserve = 128;
    const rlim_t usable = limit.rlim_cur > kReserve ? limit.rlim_cur - kReserve : 0;
    return std::max<std::size_t>(16, static_cast<std::size_t>(usable));
}

}  // namespace tavo::engine::http
