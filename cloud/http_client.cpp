/*
 * Sends HTTP requests through libcurl and hands back replies whose bodies are read piece by piece.
 * `Client::execute` checks a request on the caller's executor, then posts it to the client core's
 * loop thread, where asio socket waits and timers drive curl's multi interface. Curl callbacks
 * there pass the head back through a oneshot channel and the body through an mpsc channel; a
 * streamed request body flows the other way through a bounded one. Curl handles and the transfer
 * map belong to the loop thread, so other threads reach them by posting work.
 */
#include "cloud/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/url/parse.hpp>

#include "base/concurrency/awaitable.hpp"
#include "base/concurrency/mpsc.hpp"
#include "base/concurrency/oneshot.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "cloud/url_ext.hpp"

namespace asio = boost::asio;

namespace tavo::cloud::http {

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    // `std::tolower` is undefined for negative values, and a plain char above 0x7F may be
    // negative, hence the inner cast.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// A reply body is held in memory up to this much before the transfer pauses for its
// reader.
constexpr std::size_t kMaxBufferedBody = 1 << 20;
// Chunks of a streamed request body queued ahead of the connection.
constexpr std::size_t kUploadQueue = 4;

void ensure_curl_global() {
    // The initialiser of a function-local static runs once even when several threads arrive
    // together, so clients built in different threads share one global initialisation.
    static const bool done = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
    (void)done;
}

}  // namespace

// -- Headers -----------------------------------------------------------------------------

void HeaderMap::append(std::string_view name, std::string value, bool sensitive) {
    // Names are stored in lower case. Earlier entries of the same name stay, so two "set-cookie"
    // lines remain two entries in the order they came.
    entries_.push_back(Entry{lower(name), std::move(value), sensitive});
}

// Replaces rather than adds: whatever was stored under the name goes, and the new entry takes its
// place at the end of the list.
void HeaderMap::insert(std::string_view name, std::string value, bool sensitive) {
    const std::string key = lower(name);
    std::erase_if(entries_, [&](const Entry& e) { return e.name == key; });
    entries_.push_back(Entry{key, std::move(value), sensitive});
}

// Ignores case and returns the first entry of that name; later duplicates are seen through
// `entries()`. The pointer refers into the map, so a later `append` or `insert` may invalidate it.
const std::string* HeaderMap::get(std::string_view name) const {
    for (const auto& e : entries_) {
        if (iequals(e.name, name)) return &e.value;
    }
    return nullptr;
}

// Refuses control characters except the tab. Carriage return and line feed matter most: header
// lines go to curl as text, and a value like "a\r\nx-b: c" would put a second header on the wire.
// Bytes from 0x80 up pass, and so does an empty value.
bool is_valid_header_value(std::string_view value) {
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '\t') continue;
        if (c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Accepts ASCII letters, digits and the listed signs, the characters HTTP allows in a header name.
// A colon or a space is refused, since it would move the point where the name ends.
bool is_valid_header_name(std::string_view name) {
    if (name.empty()) return false;
    static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
    for (char ch : name) {
        const auto c = static_cast<unsigned char>(ch);
        if (std::isalnum(c) == 0 && kSpecials.find(ch) == std::string_view::npos) return false;
    }
    return true;
}

RequestBody RequestBody::bytes(std::string data) {
    RequestBody b;
    b.kind_ = Kind::Bytes;
    b.data_ = std::move(data);
    return b;
}

RequestBody RequestBody::stream(ChunkSource source, std::uint64_t length) {
    RequestBody b;
    b.kind_ = Kind::Stream;
    b.source_ = std::move(source);
    // `start` gives this length to curl as the size of the upload, so it has to match what the
    // source will produce.
    b.length_ = length;
    return b;
}

base::Result<boost::urls::url> parse_proxy_url(std::string_view text) {
    auto first = boost::urls::parse_absolute_uri(text);
    if (first && !first->encoded_host().empty()) return boost::urls::url(*first);
    // A text with no scheme ("127.0.0.1:3128") is a host and port: take it as http.
    bool has_scheme = !text.empty() && std::isalpha(static_cast<unsigned char>(text[0])) != 0;
    if (has_scheme) {
        const auto colon = text.find(':');
        has_scheme = colon != std::string_view::npos;
        for (std::size_t i = 1; has_scheme && i < colon; ++i) {
            const auto c = static_cast<unsigned char>(text[i]);
            has_scheme = std::isalnum(c) != 0 || c == '+' || c == '-' || c == '.';
        }
    }
    const std::string first_error =
        first ? std::string("proxy URL has no host") : first.error().message();
    if (!has_scheme) {
        const std::string with_scheme = "http://" + std::string(text);
        auto second = boost::urls::parse_absolute_uri(with_scheme);
        if (second && !second->encoded_host().empty()) return boost::urls::url(*second);
    }
    return base::Error(fmt::format("invalid proxy URL: {}", first_error));
}

// -- The transfer loop -------------------------------------------------------------------

namespace detail {

struct Head {
    std::uint16_t status = 0;
    std::string version;
    HeaderMap headers;
};

// What the reader of a reply body and the transfer share.
struct BodyFlow {
    // `on_write` raises this on the loop thread and `BodyStream::next` lowers it on the reader's
    // side. Together with `paused` it lets either side notice that the transfer can go on.
    std::atomic<std::size_t> buffered{0};
    std::atomic<bool> paused{false};
};

// What `execute` waits for: the head and the receiving end of the body channel. Body pieces queue
// up in that channel, so the reader need not be there when they arrive.
struct Started {
    Head head;
    base::mpsc::Receiver<base::Result<std::string>> body;
};

// `execute` runs on the caller's executor, while `abort` and the two resume methods may be called
// from any thread because they merely post. The private methods other than `ensure_loop` expect to
// run on the loop thread and take no lock. Coroutines and body streams hold shared pointers to the
// core, which keeps it alive while they need it.
class ClientCore : public std::enable_shared_from_this<ClientCore> {
  public:
    ClientCore(ClientOptions options, std::optional<std::string> proxy)
        : options_(std::move(options)), proxy_(std::move(proxy)) {}
    ~ClientCore();
    ClientCore(const ClientCore&) = delete;
    ClientCore& operator=(const ClientCore&) = delete;

    asio::awaitable<base::Result<Response>> execute(Request request);
    void abort(std::uint64_t id);
    void resume_body(std::uint64_t id);
    void resume_upload(std::uint64_t id);

    const ClientOptions& options() const { return options_; }

  private:
    struct SocketWatch {
        explicit SocketWatch(asio::io_context& ioc, int fd) : descriptor(ioc, fd) {}
        asio::posix::stream_descriptor descriptor;
        int want = 0;  // CURL_POLL_*
        // A wait in this direction is outstanding. `arm` checks the flag so that a descriptor
        // never has two waits for the same direction.
        bool reading = false;
        bool writing = false;
        // Set when curl lets go of the socket. A handler already queued at that moment still runs,
        // and this tells it to leave the socket alone.
        bool removed = false;
    };

    struct Transfer {
        std::uint64_t id = 0;
        CURL* easy = nullptr;
        curl_slist* header_list = nullptr;
        std::string url_text;
        // Curl is given a pointer to these bytes and makes no copy, so they must stay unchanged
        // until the easy handle is cleaned up.
        std::string body_bytes;
        ClientCore* core = nullptr;
        // The head.
        base::oneshot::Sender<base::Result<Started>> head_tx;
        bool head_sent = false;
        Head head;
        // The reply body.
        base::mpsc::Sender<base::Result<std::string>> body_tx;
        base::mpsc::Receiver<base::Result<std::string>> body_rx;  // until the head goes out
        std::shared_ptr<BodyFlow> flow;
        bool write_paused = false;
        // A streamed request body.
        base::mpsc::Receiver<base::Result<std::string>> upload_rx;
        std::shared_ptr<std::atomic<bool>> upload_waiting;
        // The piece being sent and how much of it curl has taken. A piece can be larger than the
        // room curl offers in one `on_read` call, so it may need several.
        std::string upload_chunk;
        std::size_t upload_offset = 0;
        bool read_paused = false;
        std::optional<base::Error> upload_error;
        // The time-out between reads and writes.
        std::chrono::steady_clock::time_point last_activity;
        curl_off_t last_down = 0;
        curl_off_t last_up = 0;
        bool timed_out = false;
        // The call's bounds.
        std::optional<std::uint64_t> max_reply;
        std::optional<std::chrono::steady_clock::time_point> deadline_at;
        std::chrono::milliseconds deadline{0};
        bool head_only = false;
        std::uint64_t received = 0;
        bool too_large = false;
        bool past_deadline = false;
        // How often curl was about to send the request: more than once is a re-send of
        // its own (a reused connection found closed), which is refused.
        int sends = 0;
        bool resend_refused = false;
    };

    // The checked request as plain values, moved to the loop thread so that `start` needs nothing
    // from the caller's coroutine.
    struct Prepared {
        std::string method;
        std::string url;
        HeaderMap headers;
        RequestBody::Kind body_kind = RequestBody::Kind::None;
        std::string body;
        std::uint64_t body_length = 0;
        CallLimits limits;
    };

    void ensure_loop();
    void start(std::uint64_t id, Prepared prepared,
               base::oneshot::Sender<base::Result<Started>> head_tx, std::shared_ptr<BodyFlow> flow,
               base::mpsc::Receiver<base::Result<std::string>> upload_rx,
               std::shared_ptr<std::atomic<bool>> upload_waiting);
    void finish(Transfer& t, CURLcode code);
    void drop(std::uint64_t id);
    void check_done();
    void socket_action(int fd, int events);
    void arm(const std::shared_ptr<SocketWatch>& watch);
    void send_head(Transfer& t);
    void arm_watchdog();

    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_p);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static int on_close_socket(void* self, curl_socket_t fd);
    static std::size_t on_header(char* data, std::size_t size, std::size_t n, void* tp);
    static std::size_t on_write(char* data, std::size_t size, std::size_t n, void* tp);
    static std::size_t on_read(char* data, std::size_t size, std::size_t n, void* tp);
    static int on_progress(void* tp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up);
    static int on_prereq(void* tp, char*, char*, int, int);

    ClientOptions options_;
    std::optional<std::string> proxy_;

    // Guards `started_` alone. What `ensure_loop` sets up is finished before the thread is
    // created, and from then on the loop thread owns it.
    std::mutex start_mu_;
    bool started_ = false;
    asio::io_context ioc_;
    // Keeps `ioc_.run()` from returning while no socket or timer is being waited for.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    std::thread thread_;
    std::atomic<std::uint64_t> next_id_{1};

    // Touched on the loop thread only.
    CURLM* multi_ = nullptr;
    std::unique_ptr<asio::steady_timer> timer_;
    // Ends transfers that went quiet for longer than the read time-out; curl's own
    // progress calls stop while nothing happens on a socket.
    std::unique_ptr<asio::steady_timer> watchdog_;
    bool watchdog_armed_ = false;
    std::map<int, std::shared_ptr<SocketWatch>> sockets_;
    // Held by pointer because curl keeps the address of the `Transfer` as callback data; it must
    // not move when the map changes.
    std::map<std::uint64_t, std::unique_ptr<Transfer>> transfers_;
};

// Starts the loop with the first request, so a client that never sends anything has no thread.
// Later calls return at once. The thread comes last, since its handlers use the timers and the
// multi handle made before it.
void ClientCore::ensure_loop() {
    std::lock_guard lock(start_mu_);
    if (started_) return;
    started_ = true;
    ensure_curl_global();
    work_.emplace(ioc_.get_executor());
    timer_ = std::make_unique<asio::steady_timer>(ioc_);
    watchdog_ = std::make_unique<asio::steady_timer>(ioc_);
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &ClientCore::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &ClientCore::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    thread_ = std::thread([this] {
        base::log::set_thread_name("cloud-http");
        ioc_.run();
    });
}

ClientCore::~ClientCore() {
    bool started = false;
    {
        std::lock_guard lock(start_mu_);
        started = started_;
    }
    if (!started) return;
    // Curl handles may be touched on the loop thread alone, so the teardown is posted. Transfers
    // go first, because their easy handles must leave the multi handle before it is cleaned up.
    // The sockets are released rather than closed, and curl closes them itself. Clearing `multi_`
    // tells a late timer handler that there is nothing left to drive.
    asio::post(ioc_, [this] {
        while (!transfers_.empty()) drop(transfers_.begin()->first);
        timer_->cancel();
        watchdog_->cancel();
        for (auto& [fd, watch] : sockets_) {
            watch->removed = true;
            boost::system::error_code ec;
            watch->descriptor.cancel(ec);
            (void)watch->descriptor.release();
        }
        sockets_.clear();
        curl_multi_cleanup(multi_);
        multi_ = nullptr;
    });
    // Without the guard `run()` returns once the handlers already queued, the teardown among them,
    // are done.
    work_.reset();
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
    } else {
        thread_.join();
    }
}

// Curl calls this when it starts, changes or stops its interest in a socket. The watch is made on
// first sight and reused after that; `want` is overwritten, and `arm` adds whichever wait is
// missing.
int ClientCore::on_socket(CURL* /*easy*/, curl_socket_t fd, int what, void* self, void*) {
    auto* core = static_cast<ClientCore*>(self);
    if (what == CURL_POLL_REMOVE) {
        auto it = core->sockets_.find(fd);
        if (it != core->sockets_.end()) {
            it->second->removed = true;
            boost::system::error_code ec;
            // Cancelling ends the outstanding waits, and releasing gives the descriptor back
            // without closing it. Curl owns the socket, and letting the watch's destructor close
            // it would pull it from under curl.
            it->second->descriptor.cancel(ec);
            (void)it->second->descriptor.release();
            core->sockets_.erase(it);
        }
        return 0;
    }
    auto& watch = core->sockets_[fd];
    if (!watch) watch = std::make_shared<SocketWatch>(core->ioc_, fd);
    watch->want = what;
    core->arm(watch);
    return 0;
}

// Curl hands over the close of its sockets here. The watch has to go before the descriptor is
// closed: the system may give the same number to the next connection, which would then find a
// stale watch under it.
int ClientCore::on_close_socket(void* self, curl_socket_t fd) {
    auto* core = static_cast<ClientCore*>(self);
    auto it = core->sockets_.find(fd);
    if (it != core->sockets_.end()) {
        it->second->removed = true;
        boost::system::error_code ec;
        it->second->descriptor.cancel(ec);
        (void)it->second->descriptor.release();
        core->sockets_.erase(it);
    }
    return ::close(fd);
}

// Asks asio for one readiness event per wanted direction. Such a wait fires once, so its handler
// arms again after curl has done its work. CURL_POLL_INOUT has both bits set and passes both
// tests. The handlers hold the watch by shared pointer, so it outlives its removal from
// `sockets_`.
void ClientCore::arm(const std::shared_ptr<SocketWatch>& watch) {
    const int fd = watch->descriptor.native_handle();
    if ((watch->want & CURL_POLL_IN) != 0 && !watch->reading) {
        watch->reading = true;
        watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                     [this, watch, fd](const boost::system::error_code& ec) {
                                         // Cleared before curl runs, because `on_socket` may be
                                         // called from inside `socket_action` and must be able to
                                         // arm a new wait.
                                         watch->reading = false;
                                         if (ec || watch->removed) return;
                                         // Curl may have lost interest since the wait was set.
                                         // Nothing is armed then; `on_socket` does so when the
                                         // interest returns.
                                         if ((watch->want & CURL_POLL_IN) == 0) return;
                                         socket_action(fd, CURL_CSELECT_IN);
                                         if (!watch->removed) arm(watch);
                                     });
    }
    if ((watch->want & CURL_POLL_OUT) != 0 && !watch->writing) {
        watch->writing = true;
        watch->descriptor.async_wait(asio::posix::stream_descriptor::wait_write,
                                     [this, watch, fd](const boost::system::error_code& ec) {
                                         watch->writing = false;
                                         if (ec || watch->removed) return;
                                         if ((watch->want & CURL_POLL_OUT) == 0) return;
                                         socket_action(fd, CURL_CSELECT_OUT);
                                         if (!watch->removed) arm(watch);
                                     });
    }
}

// Curl has a single timer, so a new value replaces the old one and a negative one just cancels it.
// A value of 0 goes through the loop as well: curl must not be entered again from inside its own
// callback.
int ClientCore::on_timer(CURLM* /*multi*/, long timeout_ms, void* self) {
    auto* core = static_cast<ClientCore*>(self);
    core->timer_->cancel();
    if (timeout_ms < 0) return 0;
    core->timer_->expires_after(std::chrono::milliseconds(timeout_ms));
    core->timer_->async_wait([core](const boost::system::error_code& ec) {
        if (ec || core->multi_ == nullptr) return;
        core->socket_action(CURL_SOCKET_TIMEOUT, 0);
    });
    return 0;
}

void ClientCore::socket_action(int fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    // Curl reports finished transfers through its message queue and not through a callback, so the
    // queue is read after each step that may have ended one.
    check_done();
}

void ClientCore::check_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        Transfer* t = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &t);
        // The result is copied before `drop`, since removing the easy handle makes the message
        // invalid.
        const CURLcode code = msg->data.result;
        if (t != nullptr) {
            finish(*t, code);
            drop(t->id);
        }
    }
}

// Arms one shared tick for the transfers in the map. It arms itself again after each tick and
// stops when the map is empty; the next `start` sets it going again.
void ClientCore::arm_watchdog() {
    if (watchdog_armed_ || transfers_.empty()) return;
    watchdog_armed_ = true;
    // A quarter of the read time-out, kept between 10 ms and 1 s. A time-out of 2000 ms gives a
    // tick of 500 ms, and one of 30 s gives 1 s. A stall or a passed deadline may be noticed about
    // one tick late.
    const auto tick = std::clamp(options_.read_timeout / 4, std::chrono::milliseconds(10),
                                 std::chrono::milliseconds(1000));
    watchdog_->expires_after(tick);
    watchdog_->async_wait([this](const boost::system::error_code& ec) {
        watchdog_armed_ = false;
        if (ec || multi_ == nullptr) return;
        const auto now = std::chrono::steady_clock::now();
        // The ids are gathered first, because `drop` erases from the map this loop walks through.
        std::vector<std::uint64_t> stalled;
        for (auto& [id, t] : transfers_) {
            if (t->deadline_at && now >= *t->deadline_at) {
                // The deadline holds while we wait for the caller too: it bounds the call.
                t->past_deadline = true;
                stalled.push_back(id);
            } else if (t->write_paused || t->read_paused) {
                // The pause waits for our own caller, so the idle clock is moved along and the
                // read time-out starts afresh when the transfer resumes.
                t->last_activity = now;
            } else if (now - t->last_activity > options_.read_timeout) {
                t->timed_out = true;
                stalled.push_back(id);
            }
        }
        for (auto id : stalled) {
            auto it = transfers_.find(id);
            if (it == transfers_.end()) continue;
            finish(*it->second, CURLE_OPERATION_TIMEDOUT);
            drop(id);
        }
        arm_watchdog();
    });
}

// Hands the head over once; later calls do nothing. The receiver of the body moves out with it, so
// from here on failures have to travel through the body channel.
void ClientCore::send_head(Transfer& t) {
    if (t.head_sent) return;
    t.head_sent = true;
    t.head_tx.send(Started{std::move(t.head), std::move(t.body_rx)});
}

// Reports the end of a transfer to whoever waits for it; the caller drops the transfer afterwards.
// The flags are looked at before curl's code, because a callback that stops a transfer leaves curl
// with a general code such as a write error, while the flag knows the reason.
void ClientCore::finish(Transfer& t, CURLcode code) {
    if (code == CURLE_OK) {
        send_head(t);
        // Replacing the sender closes the channel, which the reader takes as the regular end of
        // the body.
        t.body_tx = {};
        return;
    }
    TransportError error;
    error.url = t.url_text;
    if (t.too_large) {
        error.bound = TransportError::Bound::ReplyTooLarge;
        error.detail = fmt::format("reply too large: more than {} bytes", *t.max_reply);
    } else if (t.past_deadline) {
        error.bound = TransportError::Bound::Deadline;
        error.timeout = true;
        error.detail =
            fmt::format("deadline exceeded: the call took longer than {} ms", t.deadline.count());
    } else if (t.upload_error) {
        // The body's own failure says more than curl's "aborted by callback".
        error.kind = TransportError::Kind::Request;
        error.detail = t.upload_error->chain();
    } else if (t.timed_out || code == CURLE_OPERATION_TIMEDOUT) {
        error.timeout = true;
        error.detail = "operation timed out";
    } else if (t.resend_refused) {
        error.detail = "the connection closed before any reply came; the request is not sent again";
    } else if (code == CURLE_OUT_OF_MEMORY && !t.head_sent) {
        // What curl says of a header line past the 100 KiB it takes.
        error.detail = "the reply's head was refused: a header line longer than 100 KiB";
    } else {
        error.detail = curl_easy_strerror(code);
    }
    // Once curl began to send it, the service may hold the request whatever came back.
    error.may_have_arrived = t.sends > 0;
    // Before the head is out, the failure becomes the result of `execute`. Afterwards it is the
    // last item in the body channel, so the reader first gets the pieces that did arrive and then
    // the error.
    if (!t.head_sent) {
        t.head_sent = true;
        t.head_tx.send(error.to_error());
    } else {
        error.kind = TransportError::Kind::Body;
        t.body_tx.try_send(error.to_error());
        t.body_tx = {};
    }
}

// Ends a transfer for good; an unknown id is ignored, so a late abort does no harm. The header
// list and the body bytes are freed after the easy handle, which still refers to them. Erasing
// also destroys the channel ends, which wakes an `execute` still waiting for a head. References to
// the transfer are dead after this call.
void ClientCore::drop(std::uint64_t id) {
    auto it = transfers_.find(id);
    if (it == transfers_.end()) return;
    Transfer& t = *it->second;
    curl_multi_remove_handle(multi_, t.easy);
    curl_easy_cleanup(t.easy);
    curl_slist_free_all(t.header_list);
    transfers_.erase(it);
}

void ClientCore::abort(std::uint64_t id) {
    // Posted even when called on the loop thread, so that a handle is never removed from inside
    // one of its own callbacks.
    asio::post(ioc_, [this, id] { drop(id); });
}

void ClientCore::resume_body(std::uint64_t id) {
    asio::post(ioc_, [this, id] {
        auto it = transfers_.find(id);
        // The transfer may have ended, or been resumed already, by the time this runs. Two
        // wake-ups for one pause are therefore harmless.
        if (it == transfers_.end() || !it->second->write_paused) return;
        Transfer& t = *it->second;
        // The flags are cleared before curl goes on, because `curl_easy_pause` may deliver the
        // held data at once and `on_write` may pause again within that call.
        t.write_paused = false;
        t.flow->paused = false;
        t.last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        // Unpausing can bring the transfer to its end without any socket event to report it.
        check_done();
    });
}

// The counterpart of `resume_body` for a streamed request body, called by `feed_upload` once it
// has queued a piece, an error or the end.
void ClientCore::resume_upload(std::uint64_t id) {
    asio::post(ioc_, [this, id] {
        auto it = transfers_.find(id);
        if (it == transfers_.end() || !it->second->read_paused) return;
        Transfer& t = *it->second;
        t.read_paused = false;
        t.last_activity = std::chrono::steady_clock::now();
        curl_easy_pause(t.easy, CURLPAUSE_CONT);
        check_done();
    });
}

// Curl calls this once per header line, the blank one at the end of the head included. Returning
// less than the length it was given makes curl end the transfer.
std::size_t ClientCore::on_header(char* data, std::size_t size, std::size_t n, void* tp) {
    auto& t = *static_cast<Transfer*>(tp);
    const std::size_t len = size * n;
    std::string_view line(data, len);
    t.last_activity = std::chrono::steady_clock::now();
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new status line: an interim reply's or the final one's.
        t.head = Head{};
        const auto space = line.find(' ');
        t.head.version = std::string(line.substr(0, space));
        if (t.head.version == "HTTP/2") t.head.version = "HTTP/2.0";
        if (t.head.version == "HTTP/3") t.head.version = "HTTP/3.0";
        if (space != std::string_view::npos) {
            // The three characters after the first space are the status: "HTTP/1.1 404 Not Found"
            // gives 404.
            auto code = line.substr(space + 1, 3);
            unsigned value = 0;
            std::from_chars(code.data(), code.data() + code.size(), value);
            t.head.status = static_cast<std::uint16_t>(value);
        }
        return len;
    }
    if (line.empty()) {
        // The blank line ends one head. A 100 or 103 is an interim reply: nothing goes out for it,
        // and the next status line starts the head anew.
        if (t.head.status >= 200) {
            // A reply that announces more than the call may take is refused before a
            // byte of its body is read; its head still goes to the caller, whose read of
            // the body fails.
            const bool has_body = !t.head_only && t.head.status != 204 && t.head.status != 304;
            if (has_body && t.max_reply) {
                if (const std::string* declared = t.head.headers.get("content-length")) {
                    std::uint64_t n = 0;
                    const auto* end = declared->data() + declared->size();
                    auto [ptr, ec] = std::from_chars(declared->data(), end, n);
                    // A number too big for 64 bits is surely over the bound. A value that is not a
                    // plain number is passed over here, and `on_write` counts the real bytes
                    // instead.
                    t.too_large = ec == std::errc::result_out_of_range ||
                                  (ec == std::errc() && ptr == end && n > *t.max_reply);
                }
            }
            t.core->send_head(t);
            if (t.too_large) return 0;
        }
        return len;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
        value.remove_prefix(1);
    }
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    t.head.headers.append(line.substr(0, colon), std::string(value));
    return len;
}

// Queues a piece of the reply body. Curl keeps the piece when this pauses and offers it again on
// resuming, so it is counted only once it is accepted. Any return value other than the length or
// the pause code ends the transfer.
std::size_t ClientCore::on_write(char* data, std::size_t size, std::size_t n, void* tp) {
    auto& t = *static_cast<Transfer*>(tp);
    const std::size_t len = size * n;
    t.last_activity = std::chrono::steady_clock::now();
    t.core->send_head(t);
    // Reaching the bound exactly is allowed. With a bound of 1000 and 900 received, a piece of 100
    // passes; a piece of 200 is dropped whole, and the reader gets the 900 bytes followed by the
    // error.
    if (t.max_reply && t.received + len > *t.max_reply) {
        // Nothing past the bound is kept: the transfer ends here.
        t.too_large = true;
        return 0;
    }
    // The check comes before the piece is added, so the buffer can pass the mark by one piece.
    // With 1040000 bytes held, a piece of 16384 is still taken, making 1056384, and the next one
    // pauses.
    if (t.flow->buffered.load() >= kMaxBufferedBody) {
        // The reader lags: hold the connection until it catches up.
        t.write_paused = true;
        t.flow->paused = true;
        // The reader may have drained everything between the check and the flag.
        if (t.flow->buffered.load() < kMaxBufferedBody) {
            t.core->resume_body(t.id);
        }
        return CURL_WRITEFUNC_PAUSE;
    }
    t.flow->buffered += len;
    t.received += len;
    if (t.body_tx.try_send(std::string(data, len)) == base::SendStatus::Closed) {
        // Nobody reads the body any more.
        return 0;
    }
    return len;
}

// Fills curl's buffer from the queued pieces. It must not block the loop thread, so with nothing
// queued it pauses the upload and leaves a flag for `feed_upload` to wake it.
std::size_t ClientCore::on_read(char* data, std::size_t size, std::size_t n, void* tp) {
    auto& t = *static_cast<Transfer*>(tp);
    const std::size_t room = size * n;
    t.last_activity = std::chrono::steady_clock::now();
    // A loop and not a single test, because a piece may be empty, and returning 0 would tell curl
    // that the body has ended.
    while (t.upload_offset >= t.upload_chunk.size()) {
        auto next = t.upload_rx.try_recv();
        if (next.status() == base::RecvStatus::Empty) {
            // Ask the producer to wake the transfer, then look once more: a chunk sent
            // before the flag was up finds no one to wake.
            t.upload_waiting->store(true);
            next = t.upload_rx.try_recv();
            if (next.status() == base::RecvStatus::Empty) {
                t.read_paused = true;
                return CURL_READFUNC_PAUSE;
            }
            t.upload_waiting->store(false);
        }
        if (!next.ok()) return 0;  // the source ended
        if (!next->ok()) {
            t.upload_error = next->error();
            return CURL_READFUNC_ABORT;
        }
        t.upload_chunk = std::move(*next).value();
        t.upload_offset = 0;
    }
    const std::size_t count = std::min(room, t.upload_chunk.size() - t.upload_offset);
    std::memcpy(data, t.upload_chunk.data() + t.upload_offset, count);
    t.upload_offset += count;
    return count;
}

// Curl calls this regularly while it works on the transfer; a non-zero return ends it. It applies
// the same deadline and idle rules as the watchdog, which covers the times when curl is not
// running.
int ClientCore::on_progress(void* tp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
    auto& t = *static_cast<Transfer*>(tp);
    const auto now = std::chrono::steady_clock::now();
    if (t.deadline_at && now >= *t.deadline_at) {
        t.past_deadline = true;
        return 1;
    }
    // A change in either byte count is activity, so a long upload does not time out while its
    // reply has yet to begin.
    if (down != t.last_down || up != t.last_up) {
        t.last_down = down;
        t.last_up = up;
        t.last_activity = now;
        return 0;
    }
    // A pause is ours, waiting for the caller: it does not count as a stalled service.
    if (t.write_paused || t.read_paused) {
        t.last_activity = now;
        return 0;
    }
    if (now - t.last_activity > t.core->options_.read_timeout) {
        t.timed_out = true;
        return 1;
    }
    return 0;
}

int ClientCore::on_prereq(void* tp, char*, char*, int, int) {
    auto& t = *static_cast<Transfer*>(tp);
    // curl sends a request again by itself when a reused connection turns out closed
    // before any reply; the service may have taken the first one, so only the caller may
    // decide to send it again.
    if (++t.sends > 1) {
        t.resend_refused = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Runs on the loop thread: builds the transfer, sets up its easy handle and gives it to curl. From
// here on the result reaches the caller through `head_tx`, failures to start included.
void ClientCore::start(std::uint64_t id, Prepared p,
                       base::oneshot::Sender<base::Result<Started>> head_tx,
                       std::shared_ptr<BodyFlow> flow,
                       base::mpsc::Receiver<base::Result<std::string>> upload_rx,
                       std::shared_ptr<std::atomic<bool>> upload_waiting) {
    auto owned = std::make_unique<Transfer>();
    Transfer& t = *owned;
    t.id = id;
    t.core = this;
    t.url_text = p.url;
    t.head_tx = std::move(head_tx);
    t.flow = std::move(flow);
    auto [body_tx, body_rx] = base::mpsc::unbounded<base::Result<std::string>>();
    t.body_tx = std::move(body_tx);
    t.body_rx = std::move(body_rx);
    t.upload_rx = std::move(upload_rx);
    t.upload_waiting = std::move(upload_waiting);
    t.body_bytes = std::move(p.body);
    t.last_activity = std::chrono::steady_clock::now();
    t.max_reply = p.limits.max_reply_bytes;
    if (p.limits.deadline) {
        t.deadline = *p.limits.deadline;
        // The deadline counts from the start on the loop thread and covers connecting, sending and
        // reading the whole body.
        t.deadline_at = t.last_activity + t.deadline;
    }
    t.head_only = p.method == "HEAD";
    t.easy = curl_easy_init();
    if (t.easy == nullptr) {
        TransportError e{TransportError::Kind::Builder, p.url, "could not create a transfer"};
        t.head_tx.send(e.to_error());
        return;
    }
    CURL* e = t.easy;
    // Lets `check_done` get from curl's handle back to the transfer.
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(e, CURLOPT_URL, p.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed: the 3xx reply goes to the caller like any other.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // Keeps curl from using signals, which belong to the whole process and do not suit a library
    // running on its own thread.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options_.keepalive_idle.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options_.keepalive_idle.count()));
    // Without this the proxy's answer to CONNECT would reach `on_header`, and its 200 would be
    // taken for the head of the reply.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (proxy_) {
        curl_easy_setopt(e, CURLOPT_PROXY, proxy_->c_str());
        // The configured proxy carries every request, loopback ones included.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    } else {
        // With no proxy configured, curl may still take one from the environment variables;
        // loopback hosts are reached directly all the same.
        curl_easy_setopt(e, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
    }
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ClientCore::on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ClientCore::on_write);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ClientCore::on_progress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETFUNCTION, &ClientCore::on_close_socket);
    curl_easy_setopt(e, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &ClientCore::on_prereq);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
    // A request that makes something on the service goes out on a connection of its own:
    // a kept-alive one that the service closed meanwhile would fail it with its outcome
    // unknown, which only a fresh connection rules out.
    if (p.method == "POST" || p.method == "PATCH") curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);

    const bool has_body = p.body_kind != RequestBody::Kind::None;
    const bool bodiless_method =
        p.method == "GET" || p.method == "HEAD" || p.method == "DELETE" || p.method == "OPTIONS";
    if (p.body_kind == RequestBody::Kind::Stream) {
        // Upload mode makes curl pull the body through `on_read`; the method it would send by
        // itself, PUT, is replaced below.
        curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(p.body_length));
        curl_easy_setopt(e, CURLOPT_READFUNCTION, &ClientCore::on_read);
        curl_easy_setopt(e, CURLOPT_READDATA, &t);
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (has_body || !bodiless_method) {
        // Bytes go out with their Content-Length, never chunked; a bodiless POST still
        // says "Content-Length: 0".
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The explicit size lets a body contain zero bytes; without it curl would measure the text
        // up to the first one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                         static_cast<curl_off_t>(t.body_bytes.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t.body_bytes.c_str());
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    } else if (p.method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (p.method == "HEAD") {
        // Tells curl to expect no body. Changing just the method's name would leave it waiting for
        // the bytes the reply declares.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p.method.c_str());
    }

    curl_slist* list = nullptr;
    for (const auto& h : p.headers.entries()) {
        // "name;" is curl's form of a header with an empty value.
        const std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
        list = curl_slist_append(list, line.c_str());
    }
    // curl would add these of its own accord.
    list = curl_slist_append(list, "Expect:");
    if (has_body && !p.headers.contains("content-type")) {
        list = curl_slist_append(list, "Content-Type:");
    }
    if (options_.suppress_default_accept && !p.headers.contains("accept")) {
        list = curl_slist_append(list, "Accept:");
    }
    t.header_list = list;
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);

    // The transfer enters the map before curl gets the handle, because the failure path below
    // finds it there through `drop`.
    transfers_.emplace(id, std::move(owned));
    if (curl_multi_add_handle(multi_, e) != CURLM_OK) {
        TransportError err{TransportError::Kind::Builder, p.url, "could not start the transfer"};
        t.head_tx.send(err.to_error());
        drop(id);
        return;
    }
    arm_watchdog();
}

namespace {

// Feeds a streamed request body to its transfer, from the caller's executor.
asio::awaitable<void> feed_upload(std::shared_ptr<ClientCore> core, std::uint64_t id,
                                  ChunkSource source,
                                  base::mpsc::Sender<base::Result<std::string>> tx,
                                  std::shared_ptr<std::atomic<bool>> waiting) {
    // Runs until the source ends or fails, or the transfer goes away and closes the channel. The
    // bounded queue holds the source back when the connection is slow. The order of sending first
    // and testing `waiting` second matters: `on_read` raises the flag and then looks again, so one
    // of the two sides notices the other. The exchange clears the flag, so one pause gets one
    // wake-up.
    for (;;) {
        if (tx.is_closed()) co_return;
        base::Result<std::optional<std::string>> next = std::optional<std::string>();
        try {
            next = co_await source();
        } catch (const std::exception& e) {
            // An exception from the source becomes an ordinary error. It would otherwise leave
            // this detached coroutine with the transfer none the wiser, taking the closed queue
            // for the end of the body.
            next = base::Error(fmt::format("request body failed: {}", e.what()));
        }
        if (!next.ok()) {
            (void)co_await base::async_send(tx, base::Result<std::string>(next.error()));
            if (waiting->exchange(false)) core->resume_upload(id);
            co_return;
        }
        if (!next->has_value()) break;
        // An empty piece carries nothing and does not mean the end; that is told by an empty
        // optional.
        if (next->value().empty()) continue;
        auto status = co_await base::async_send(tx, base::Result<std::string>(**next));
        if (status != base::SendStatus::Sent) co_return;
        if (waiting->exchange(false)) core->resume_upload(id);
    }
    // The queue is closed before the wake-up. The other way round, `on_read` could find it empty
    // but open and pause again with nobody left to wake it.
    tx = {};
    if (waiting->exchange(false)) core->resume_upload(id);
}

// Takes an abandoned request off the wire.
struct AbortOnExit {
    // Covers the time between posting a request and getting its head. When the waiting coroutine
    // is destroyed or returns early, the destructor has the transfer dropped; resetting `core`
    // disarms it.
    std::shared_ptr<ClientCore> core;
    std::uint64_t id = 0;
    ~AbortOnExit() {
        if (core) core->abort(id);
    }
};

}  // namespace

// The reading end of a reply body. It holds the core, so a reply can be read after the `Client` is
// gone, and destroying it before the end takes the transfer off the wire.
class BodyStream {
  public:
    BodyStream(std::shared_ptr<ClientCore> core, std::uint64_t id,
               base::mpsc::Receiver<base::Result<std::string>> rx, std::shared_ptr<BodyFlow> flow)
        : core_(std::move(core)), id_(id), rx_(std::move(rx)), flow_(std::move(flow)) {}
    ~BodyStream() {
        if (!done_) core_->abort(id_);
    }
    BodyStream(const BodyStream&) = delete;
    BodyStream& operator=(const BodyStream&) = delete;

    asio::awaitable<base::Result<std::optional<std::string>>> next() {
        if (done_) co_return std::optional<std::string>();
        auto got = co_await base::async_recv(rx_);
        if (!got.ok()) {
            // From here on `next` keeps answering with the end and the destructor sends no abort.
            // After an error, too, the following call gives the end and not the error again.
            done_ = true;
            co_return std::optional<std::string>();
        }
        if (!got->ok()) {
            done_ = true;
            co_return got->error();
        }
        std::string data = std::move(*got).value();
        // The bytes are subtracted before `paused` is read, while `on_write` sets `paused` before
        // it reads `buffered` again. In whichever order the two threads meet, at least one of them
        // asks for the resume.
        flow_->buffered -= data.size();
        if (flow_->paused.load() && flow_->buffered.load() < kMaxBufferedBody) {
            core_->resume_body(id_);
        }
        co_return std::optional<std::string>(std::move(data));
    }

  private:
    std::shared_ptr<ClientCore> core_;
    std::uint64_t id_;
    base::mpsc::Receiver<base::Result<std::string>> rx_;
    std::shared_ptr<BodyFlow> flow_;
    bool done_ = false;
};

// Checks and completes the request on the caller's side, posts it to the loop, then waits for the
// head. The reply is returned as soon as the head is in; its body is still arriving and is read
// through the `BodyStream`.
asio::awaitable<base::Result<Response>> ClientCore::execute(Request request) {
    if (request.build_error) co_return request.build_error->to_error();
    const std::string url_text(request.url.buffer());
    auto refuse = [&](std::string why) {
        // `may_have_arrived` stays false and the kind is Builder: nothing was sent, and
        // `call_outcome` counts that as Refused.
        return TransportError{TransportError::Kind::Builder, url_text, std::move(why)}.to_error();
    };
    const auto scheme = request.url.scheme_id();
    if (scheme == boost::urls::scheme::http) {
        if (!is_loopback_host(request.url)) {
            co_return refuse("plain http is only allowed for a loopback host");
        }
    } else if (scheme != boost::urls::scheme::https) {
        co_return refuse("URL scheme is not allowed");
    }
    if (request.url.encoded_host().empty()) co_return refuse("URL has no host");
    // Defaults fill gaps and never replace a header the request set itself. They are added before
    // the checks below, so they are validated too.
    for (const auto& d : options_.default_headers.entries()) {
        if (!request.headers.contains(d.name)) request.headers.append(d.name, d.value, d.sensitive);
    }
    for (const auto& h : request.headers.entries()) {
        if (!is_valid_header_name(h.name)) {
            co_return refuse(fmt::format("invalid header name {}", base::debug_quoted(h.name)));
        }
        if (!is_valid_header_value(h.value)) {
            // The message names the header but leaves out its value, which may be a credential.
            co_return refuse(fmt::format("invalid value of header {}", h.name));
        }
    }

    ensure_loop();
    auto self = shared_from_this();
    const std::uint64_t id = next_id_++;
    Prepared p;
    p.method = request.method;
    p.url = url_text;
    p.headers = std::move(request.headers);
    p.body_kind = request.body.kind();
    p.body_length = request.body.length();
    if (p.body_kind == RequestBody::Kind::Bytes) p.body = request.body.data();
    p.limits = request.limits;
    // The request's own limits win, and a client-wide one fills in for whichever of the two is not
    // set.
    if (!p.limits.max_reply_bytes) p.limits.max_reply_bytes = options_.limits.max_reply_bytes;
    if (!p.limits.deadline) p.limits.deadline = options_.limits.deadline;
    const std::optional<std::uint64_t> max_reply = p.limits.max_reply_bytes;

    auto [head_tx, head_rx] = base::oneshot::channel<base::Result<Started>>();
    auto flow = std::make_shared<BodyFlow>();
    auto waiting = std::make_shared<std::atomic<bool>>(false);
    base::mpsc::Receiver<base::Result<std::string>> upload_rx;
    if (p.body_kind == RequestBody::Kind::Stream) {
        // `on_read` takes pieces without waiting, while the feeder waits for room once four are
        // queued.
        auto [tx, rx] = base::mpsc::bounded<base::Result<std::string>>(kUploadQueue);
        upload_rx = std::move(rx);
        auto ex = co_await asio::this_coro::executor;
        asio::co_spawn(ex, feed_upload(self, id, request.body.source(), std::move(tx), waiting),
                       asio::detached);
    }
    asio::post(ioc_, [this, id, p = std::move(p), head_tx = std::move(head_tx), flow,
                      upload_rx = std::move(upload_rx), waiting]() mutable {
        start(id, std::move(p), std::move(head_tx), flow, std::move(upload_rx), waiting);
    });

    // Made after the start was posted, so that its abort lands behind the start in the loop's
    // queue. An abort that ran first would find no transfer, and the request would then go out
    // with nobody waiting.
    AbortOnExit guard{self, id};
    auto got = co_await base::async_recv(head_rx);
    // The sender was destroyed without a word, as happens when a transfer is dropped before its
    // head came.
    if (!got.ok()) {
        co_return TransportError{TransportError::Kind::Request, url_text, "request was abandoned"}
            .to_error();
    }
    if (!got->ok()) co_return std::move(*got).error();
    // From here the `BodyStream` is responsible for aborting; a guard left armed would cut off the
    // body on return.
    guard.core.reset();
    Started started = std::move(*got).value();
    auto stream = std::make_shared<BodyStream>(self, id, std::move(started.body), flow);
    Response reply(started.head.status, std::move(started.head.version),
                   std::move(started.head.headers), std::move(request.url), std::move(stream));
    reply.set_max_body_bytes(max_reply);
    co_return std::move(reply);
}

}  // namespace detail

// -- Client and Response -----------------------------------------------------------------

base::Result<Client> Client::build(ClientOptions options) {
    std::optional<std::string> proxy;
    if (options.proxy) {
        auto parsed = parse_proxy_url(*options.proxy);
        if (!parsed.ok()) return std::move(parsed).error();
        proxy = std::string(parsed->buffer());
    }
    return Client(std::make_shared<detail::ClientCore>(std::move(options), std::move(proxy)));
}

namespace {
// A free coroutine with the core as a by-value parameter: the shared pointer lives in the
// coroutine's frame, where a member coroutine would hold a bare `this`.
asio::awaitable<base::Result<Response>> run_request(std::shared_ptr<detail::ClientCore> core,
                                                    Request request) {
    co_return co_await core->execute(std::move(request));
}
}  // namespace

asio::awaitable<base::Result<Response>> Client::execute(Request request) const {
    // The awaitable keeps the client's core alive, not this handle.
    return run_request(core_, std::move(request));
}

Response::Response(std::uint16_t status, std::string version, HeaderMap headers,
                   boost::urls::url url, std::string body)
    : status_(status),
      version_(std::move(version)),
      headers_(std::move(headers)),
      url_(std::move(url)),
      body_(std::move(body)) {}

Response::Response(std::uint16_t status, std::string version, HeaderMap headers,
                   boost::urls::url url, std::shared_ptr<detail::BodyStream> stream)
    : status_(status),
      version_(std::move(version)),
      headers_(std::move(headers)),
      url_(std::move(url)),
      stream_(std::move(stream)) {}

Response::Response(Response&&) noexcept = default;
Response& Response::operator=(Response&&) noexcept = default;
Response::~Response() = default;

std::optional<std::uint64_t> Response::content_length() const {
    const std::string* v = headers_.get("content-length");
    if (v == nullptr) return std::nullopt;
    std::string_view text = *v;
    // `std::from_chars` accepts no plus sign, so one is taken off: "+12" gives 12. Text left over,
    // as in "12a", an empty value or a number past 64 bits gives none.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t n = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return n;
}

void Response::unread(std::string front, std::optional<base::Error> failure) {
    // What is put back goes before what was put back earlier: with "cd" waiting, "ab" makes it
    // "abcd". A failure is delivered by `chunk` after this text.
    front_ = std::move(front) + front_;
    if (failure) front_failure_ = std::move(failure);
}

asio::awaitable<base::Result<std::optional<std::string>>> Response::chunk() {
    // The order is fixed: text put back first, then a failure put back, then the live stream or
    // the body held in memory. An empty optional means the end.
    if (!front_.empty()) co_return std::optional<std::string>(std::exchange(front_, {}));
    if (front_failure_) {
        base::Error failure = std::move(*front_failure_);
        front_failure_.reset();
        // After this failure the body counts as finished. Letting go of the stream aborts a
        // transfer still running, and the next call gives the end.
        body_taken_ = true;
        stream_.reset();
        co_return failure;
    }
    if (stream_) {
        // The local copy keeps the stream alive while this coroutine is suspended in it, even if
        // the `Response` lets go of its own.
        auto stream = stream_;
        co_return co_await stream->next();
    }
    if (body_taken_ || body_.empty()) {
        body_taken_ = true;
        co_return std::optional<std::string>();
    }
    body_taken_ = true;
    co_return std::optional<std::string>(std::move(body_));
}

// Gathers the rest of the body into one string. On a failure the part already read is discarded
// and just the error is returned.
asio::awaitable<base::Result<std::string>> Response::bytes() {
    std::string out;
    for (;;) {
        auto next = co_await chunk();
        if (!next.ok()) co_return std::move(next).error();
        if (!next->has_value()) break;
        if (out.empty()) {
            out = std::move(**next);
        } else {
            out += **next;
        }
    }
    co_return out;
}

// Reads up to `limit` bytes of the body and says whether more was there. A failure on the way is
// returned along with the text read before it. The pieces are consumed: a caller that wants the
// body read again has to put them back with `unread`.
asio::awaitable<Response::Preview> Response::preview(std::size_t limit) {
    Preview out;
    while (out.text.size() < limit) {
        auto next = co_await chunk();
        if (!next.ok()) {
            out.failure = std::move(next).error();
            co_return out;
        }
        if (!next->has_value()) co_return out;
        const std::size_t room = limit - out.text.size();
        // With a limit of 10 and two pieces of 6 bytes, the second has room for 4: the text ends
        // at 10 bytes, and the other 2 are not kept.
        if ((*next)->size() > room) {
            out.text.append(**next, 0, room);
            out.cut = true;
            co_return out;
        }
        out.text += **next;
    }
    // Exactly at the limit: whether more follows is told by the next piece alone.
    auto next = co_await chunk();
    out.cut = !next.ok() || next->has_value();
    co_return out;
}

}  // namespace tavo::cloud::http
