#include "rurerizivo/lrcat_query/sqlite_connection.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/url/url.hpp>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "db/error_kind.hpp"
#include "db/sqlite.hpp"
#include "rurerizivo/lrcat_query/sqlite_connection_internal.hpp"
#include "rurerizivo/regular_file.hpp"

namespace tavo::rurerizivo::lrcat_query {
namespace {

constexpr const char* kTarget = "rurerizivo::lrcat_query::sqlite_connection";
constexpr int kBusyTimeoutMs = 5000;

using base::log::Level;
using base::log::Span;

// Error kind of a catalog whose writer is at work or died within a write: what it holds now
// is not what was committed, and a read-only reader cannot roll the journal back.
constexpr const char* kBeingWritten = "catalog is being written";

// How long one statement on a file someone else wrote may run. A catalog's own statements
// are linear in its size, and the largest catalogs take seconds; a file that makes a statement
// spin past this is not one the editor wrote. What a read may allocate is bounded by the
// process it runs in (rurerizivo/catalog_child.hpp), not here.
constexpr auto kStatementDeadline = std::chrono::seconds(60);
// No value read from such a file is larger than the longest text the reader accepts.
constexpr int kLengthLimit = 16 << 20;
// How many virtual machine steps pass between two looks at the guard.
constexpr int kGuardInterval = 1000;

// The stops of the engines running in this process: any one of them ends every guarded
// statement while it is registered.
struct StopRegistry {
    std::mutex mu;
    std::vector<std::pair<std::uint64_t, base::StopToken>> stops;
    std::uint64_t next = 0;
    std::atomic<std::size_t> count{0};
};

StopRegistry& stop_registry() {
    // Never destroyed: a guard may look at it while the process ends.
    static auto* registry = new StopRegistry();
    return *registry;
}

// Why the guard ended the statement this thread ran last, for its error.
thread_local const char* t_interrupted = nullptr;

bool stopping() {
    auto& registry = stop_registry();
    if (registry.count.load(std::memory_order_acquire) == 0) return false;
    const std::lock_guard lock(registry.mu);
    for (const auto& [id, stop] : registry.stops) {
        if (stop.stop_requested()) return true;
    }
    return false;
}

constexpr const char* kStopping = "the engine is stopping";

// SQLite's error of a statement, saying so when a read met a journal it may not roll back or
// the guard ended it.
Error statement_error(sqlite3* db, int rc, const char* message = nullptr) {
    Error error = message != nullptr ? db::sqlite_error(db, rc, message) : db::sqlite_error(db, rc);
    if (rc == SQLITE_READONLY_ROLLBACK) return std::move(error).context(kBeingWritten);
    if ((rc & 0xff) == SQLITE_INTERRUPT && t_interrupted != nullptr) {
        return std::move(error).context(std::exchange(t_interrupted, nullptr));
    }
    return error;
}

// Whether `tail` (what follows the first statement of a text) holds nothing but white space
// and comments.
bool only_space_and_comments(std::string_view tail) {
    std::size_t i = 0;
    while (i < tail.size()) {
        const char c = tail[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (tail.substr(i, 2) == "--") {
            const auto end = tail.find('\n', i);
            i = end == std::string_view::npos ? tail.size() : end + 1;
        } else if (tail.substr(i, 2) == "/*") {
            const auto end = tail.find("*/", i + 2);
            i = end == std::string_view::npos ? tail.size() : end + 2;
        } else {
            return false;
        }
    }
    return true;
}

std::string_view storage_class_name(int type) {
    switch (type) {
        case SQLITE_INTEGER:
            return "Integer";
        case SQLITE_FLOAT:
            return "Real";
        case SQLITE_TEXT:
            return "Text";
        case SQLITE_BLOB:
            return "Blob";
        default:
            return "Null";
    }
}

constexpr const char* kNotACatalog = "not a catalog of the editor";

// A connection on a file that is not a catalog of the editor runs no statement at all.
Result<void> check_not_refused(const LrcatConnection::Impl& impl) {
    if (impl.refused) return Error(*impl.refused).context(kNotACatalog);
    return {};
}

// A prepared statement lent by the connection's cache; it goes back reset, with its bindings
// cleared, when dropped.
class Lease {
  public:
    Lease(LrcatConnection::Impl& owner, std::string sql, sqlite3_stmt* stmt)
        : owner_(&owner), sql_(std::move(sql)), stmt_(stmt) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() {
        if (stmt_ == nullptr) return;
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        // Keeping it allocates; where memory has run out it is dropped instead, as a
        // destructor may not throw.
        try {
            owner_->cached[sql_].push_back(stmt_);
        } catch (...) {
            sqlite3_finalize(stmt_);
        }
    }
    [[nodiscard]] sqlite3_stmt* get() const { return stmt_; }

  private:
    LrcatConnection::Impl* owner_;
    std::string sql_;
    sqlite3_stmt* stmt_;
};

Result<std::unique_ptr<Lease>> prepare(LrcatConnection& connection, std::string_view sql) {
    auto& impl = connection.impl();
    TAVO_TRY_VOID(check_not_refused(impl));
    std::string text(sql);
    if (auto found = impl.cached.find(text); found != impl.cached.end() && !found->second.empty()) {
        sqlite3_stmt* stmt = found->second.back();
        found->second.pop_back();
        return std::make_unique<Lease>(impl, std::move(text), stmt);
    }
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    const int rc =
        sqlite3_prepare_v2(impl.db, text.data(), static_cast<int>(text.size()), &stmt, &tail);
    if (rc != SQLITE_OK) return statement_error(impl.db, rc);
    if (stmt == nullptr) return Error("The SQL text holds no statement");
    const auto rest = std::string_view(text).substr(static_cast<std::size_t>(tail - text.data()));
    if (!only_space_and_comments(rest)) {
        sqlite3_finalize(stmt);
        return Error("Multiple statements provided");
    }
    return std::make_unique<Lease>(impl, std::move(text), stmt);
}

Result<void> bind(sqlite3* db, sqlite3_stmt* stmt, const Params& params) {
    const int expected = sqlite3_bind_parameter_count(stmt);
    if (static_cast<int>(params.size()) != expected) {
        return Error::format("Wrong number of parameters passed to query. Got {}, needed {}",
                             params.size(), expected);
    }
    for (std::size_t i = 0; i < params.size(); ++i) {
        const int index = static_cast<int>(i) + 1;
        const int rc = std::visit(
            [&](const auto& value) -> int {
                using T = std::decay_t<decltype(value)>;
                if constexpr (std::is_same_v<T, std::string>) {
                    return sqlite3_bind_text(stmt, index, value.data(),
                                             static_cast<int>(value.size()), SQLITE_TRANSIENT);
                } else if constexpr (std::is_same_v<T, std::int64_t>) {
                    return sqlite3_bind_int64(stmt, index, value);
                } else {
                    return sqlite3_bind_double(stmt, index, value);
                }
            },
            params[i]);
        if (rc != SQLITE_OK) return db::sqlite_error(db, rc);
    }
    return {};
}

// The guard of a statement on a file someone else wrote: the engine's stop and the deadline.
// A progress handler, so it runs on the statement's thread.
int guard_statement(void* context) {
    const auto& impl = *static_cast<const LrcatConnection::Impl*>(context);
    if (stopping()) {
        t_interrupted = kStopping;
        return 1;
    }
    if (std::chrono::steady_clock::now() - impl.statement_started > kStatementDeadline) {
        t_interrupted = "the catalog read took longer than its deadline";
        return 1;
    }
    return 0;
}

// A statement starts: its deadline starts from here.
int on_statement(unsigned event, void* context, void* statement, void* sql) {
    if (event != SQLITE_TRACE_STMT) return 0;
    auto& impl = *static_cast<LrcatConnection::Impl*>(context);
    impl.statement_started = std::chrono::steady_clock::now();
    // SQLite's frames are C: nothing may unwind through them, a failed log line included.
    try {
        if (impl.log_statements) log_lrcat_query(event, nullptr, statement, sql);
    } catch (...) {
    }
    return 0;
}

// The busy wait of a guarded connection: as long as the ordinary busy timeout, in short
// sleeps, and over at once when the engine stops.
int wait_while_busy(void* context, int count) {
    auto& impl = *static_cast<LrcatConnection::Impl*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (count == 0) impl.busy_started = now;
    if (stopping() || now - impl.busy_started >= std::chrono::milliseconds(kBusyTimeoutMs)) {
        return 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return 1;
}

// A connection on a file someone else wrote runs nothing the file holds: no views, no
// triggers, no functions or virtual tables named by its schema, no writes to the schema, no
// value longer than a text the reader accepts, temporary storage in memory, and every
// statement guarded.
Result<void> guard_connection(LrcatConnection::Impl& impl) {
    sqlite3* db = impl.db;
    const std::pair<int, int> settings[] = {
        {SQLITE_DBCONFIG_DEFENSIVE, 1},
        {SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0},
        {SQLITE_DBCONFIG_ENABLE_VIEW, 0},
        {SQLITE_DBCONFIG_ENABLE_TRIGGER, 0},
        {SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0},
    };
    for (const auto& [option, value] : settings) {
        int now = -1;
        const int rc = sqlite3_db_config(db, option, value, &now);
        if (rc != SQLITE_OK || now != value) {
            return Error::format("Failed to restrict the SQLite connection (option {})", option);
        }
    }
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, kLengthLimit);
    impl.guarded = true;
    impl.statement_started = std::chrono::steady_clock::now();
    sqlite3_progress_handler(db, kGuardInterval, &guard_statement, &impl);
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, &on_statement, &impl);
    sqlite3_busy_handler(db, &wait_while_busy, &impl);
    const int rc = sqlite3_exec(db, "PRAGMA temp_store = MEMORY", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return db::sqlite_error(db, rc);
    return {};
}

// The tables the reader names in the catalogs, previews and import databases of the photo
// editor. Where one of them is in a file, it must be a plain table: a view or a virtual table
// under its name would run what the file says.
constexpr std::string_view kReaderTables[] = {
    "adobe_additionalmetadata",
    "adobe_imagedevelopsettings",
    "adobe_images",
    "adobe_librarydeveloptemplatesettings",
    "adobe_libraryimagedevelophistorystep",
    "adobe_variablestable",
    "agharvestedmetadataworklist",
    "aglibrarycollection",
    "aglibrarycollectionimage",
    "aglibraryfile",
    "aglibraryfolder",
    "aglibraryimagexmpupdater",
    "aglibraryimport",
    "aglibraryimportimage",
    "aglibraryrootfolder",
    "imagecacheentry",
    "pyramidlevel",
    "rootpyramid",
};

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Checks, by SQLite's own reading of the schema, that every table the reader names is a
// plain table. A file whose schema cannot be read at all (no database, damaged) is left to
// fail its first statement, as any other read of it does.
void check_plain_tables(LrcatConnection::Impl& impl) {
    sqlite3* db = impl.db;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(
        db, "SELECT name, type FROM pragma_table_list WHERE schema = 'main'", -1, &stmt, nullptr);
    if (rc != SQLITE_OK) return;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
        const auto* name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
        const auto* type = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1));
        if (name == nullptr || type == nullptr) continue;
        const std::string lower = ascii_lower(name);
        bool named = false;
        for (const auto table : kReaderTables) named = named || table == lower;
        if (named && std::string_view(type) != "table") {
            impl.refused = fmt::format("{} is a {}, not a table", name, type);
            break;
        }
    }
    sqlite3_finalize(stmt);
}

// Whether this process reads the editor's files through the descriptor it opened them with
// (read_editor_files_through_descriptors).
std::atomic<bool> g_through_descriptors{false};

// A file SQLite reads through a descriptor the reader opened and checked itself, so that what
// it reads is what was checked, whatever is renamed over the name meanwhile. Only for files
// read as immutable: no journal, no locks, no shared memory, nothing written.
struct DescriptorFile {
    sqlite3_file base;
    int fd;
};

int descriptor_close(sqlite3_file* file) {
    ::close(reinterpret_cast<DescriptorFile*>(file)->fd);
    return SQLITE_OK;
}

int descriptor_read(sqlite3_file* file, void* into, int amount, sqlite3_int64 offset) {
    const int fd = reinterpret_cast<DescriptorFile*>(file)->fd;
    auto* bytes = static_cast<char*>(into);
    int got = 0;
    while (got < amount) {
        const ssize_t n = ::pread(fd, bytes + got, std::size_t(amount - got), offset + got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return SQLITE_IOERR_READ;
        if (n == 0) break;
        got += int(n);
    }
    if (got == amount) return SQLITE_OK;
    std::memset(bytes + got, 0, std::size_t(amount - got));
    return SQLITE_IOERR_SHORT_READ;
}

int descriptor_write(sqlite3_file*, const void*, int, sqlite3_int64) { return SQLITE_READONLY; }
int descriptor_truncate(sqlite3_file*, sqlite3_int64) { return SQLITE_READONLY; }
int descriptor_sync(sqlite3_file*, int) { return SQLITE_OK; }

int descriptor_size(sqlite3_file* file, sqlite3_int64* size) {
    struct stat st{};
    if (::fstat(reinterpret_cast<DescriptorFile*>(file)->fd, &st) != 0) return SQLITE_IOERR_FSTAT;
    *size = st.st_size;
    return SQLITE_OK;
}

int descriptor_lock(sqlite3_file*, int) { return SQLITE_OK; }
int descriptor_reserved(sqlite3_file*, int* reserved) {
    *reserved = 0;
    return SQLITE_OK;
}
int descriptor_control(sqlite3_file*, int, void*) { return SQLITE_NOTFOUND; }
int descriptor_sector(sqlite3_file*) { return 4096; }
int descriptor_characteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

const sqlite3_io_methods kDescriptorMethods = {
    1,
    descriptor_close,
    descriptor_read,
    descriptor_write,
    descriptor_truncate,
    descriptor_sync,
    descriptor_size,
    descriptor_lock,
    descriptor_lock,
    descriptor_reserved,
    descriptor_control,
    descriptor_sector,
    descriptor_characteristics,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

constexpr const char* kDescriptorVfs = "tavo-descriptor";

// The system's VFS but for the main database of a URI that names a "descriptor": that one is
// read through a duplicate of the descriptor.
int descriptor_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* out_flags) {
    auto* system = static_cast<sqlite3_vfs*>(vfs->pAppData);
    const sqlite3_int64 fd = name != nullptr && (flags & SQLITE_OPEN_MAIN_DB) != 0
                                 ? sqlite3_uri_int64(name, "descriptor", -1)
                                 : -1;
    if (fd < 0) return system->xOpen(system, name, file, flags, out_flags);
    auto* mine = reinterpret_cast<DescriptorFile*>(file);
    mine->base.pMethods = nullptr;
    mine->fd = ::fcntl(int(fd), F_DUPFD_CLOEXEC, 0);
    if (mine->fd < 0) return SQLITE_CANTOPEN;
    mine->base.pMethods = &kDescriptorMethods;
    if (out_flags != nullptr) *out_flags = SQLITE_OPEN_READONLY;
    return SQLITE_OK;
}

sqlite3_vfs* descriptor_vfs() {
    static sqlite3_vfs* vfs = [] {
        sqlite3_vfs* system = sqlite3_vfs_find(nullptr);
        auto* made = new sqlite3_vfs(*system);
        made->zName = kDescriptorVfs;
        made->pAppData = system;
        made->szOsFile = std::max<int>(system->szOsFile, int(sizeof(DescriptorFile)));
        made->xOpen = descriptor_open;
        made->pNext = nullptr;
        sqlite3_vfs_register(made, 0);
        return made;
    }();
    return vfs;
}

Result<void> open_uri(LrcatConnection::Impl& impl, const std::string& uri, int flags,
                      const char* vfs = nullptr) {
    const int rc = sqlite3_open_v2(uri.c_str(), &impl.db, flags, vfs);
    if (rc != SQLITE_OK) {
        Error error =
            impl.db != nullptr ? db::sqlite_error(impl.db, rc) : Error(sqlite3_errstr(rc));
        return error;
    }
    sqlite3_extended_result_codes(impl.db, 1);
    sqlite3_busy_timeout(impl.db, kBusyTimeoutMs);
    return {};
}

// A file the photo editor owns, at its real path, opened as read_as_written decides; a
// read-only open is checked for a journal it cannot roll back.
Result<void> open_editor_file(LrcatConnection::Impl& impl, const std::filesystem::path& path,
                              bool may_attach_writable = false);

// SQLite's lock bytes in a rollback-journal database: a writer holds the reserved byte
// from its first change to its commit, and the pending byte while it waits to write.
constexpr long long kPendingByte = 0x40000000;

bool exists(const std::string& path) {
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0;
}

// Whether a writer holds its lock on the file: a write lock over the pending or reserved
// byte, as the system's lock table lists it. Read from that table rather than asked of a
// descriptor: closing any descriptor of the file would drop the locks this process's own
// connections hold on it.
bool has_writer_lock(const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return false;
    const std::string file =
        fmt::format("{:02x}:{:02x}:{}", major(st.st_dev), minor(st.st_dev), st.st_ino);
    std::ifstream table("/proc/locks");
    std::string line;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string number, kind, mode, access, pid, id, start, end;
        fields >> number >> kind;
        if (kind == "->") continue;  // a lock waited for, not held
        fields >> mode >> access >> pid >> id >> start >> end;
        if (id != file || access != "WRITE") continue;
        const auto first = std::strtoll(start.c_str(), nullptr, 10);
        const auto last = end == "EOF" ? std::numeric_limits<long long>::max()
                                       : std::strtoll(end.c_str(), nullptr, 10);
        if (first <= kPendingByte + 1 && last >= kPendingByte) return true;
    }
    return false;
}

// How a file the photo editor owns is opened, decided on its real path (a link's target:
// SQLite keeps its journal beside that). While the editor writes it, or left committed pages
// or a journal beside it, an ordinary read-only open reads what was committed, waits for a
// write in progress and refuses a journal left by a writer that died. Only a file with no
// journal and no writer is opened immutable, which reads it as it is and, unlike a read-only
// open of a WAL-mode file, creates nothing beside it.
bool read_as_written(const std::string& real_path) {
    return exists(real_path + "-wal") || exists(real_path + "-journal") ||
           has_writer_lock(real_path);
}

std::string real_path_of(const std::filesystem::path& path) {
    std::error_code error;
    auto real = std::filesystem::canonical(path, error);
    return error ? path.native() : real.native();
}

// Reads the schema once, which is where a read-only connection meets a journal to roll back.
Result<void> check_committed(sqlite3* db) {
    const int rc =
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK) return {};
    if (rc == SQLITE_READONLY_ROLLBACK || (rc & 0xff) == SQLITE_BUSY) {
        return db::sqlite_error(db, rc).context(kBeingWritten);
    }
    return db::sqlite_error(db, rc);
}

// A read-only open of a catalog with committed pages in its `-wal` needs the `-shm` beside it,
// which SQLite cannot make in a folder it may not write.
Error unopenable_without_shm(Error error, const std::string& real) {
    if (exists(real + "-wal") && !exists(real + "-shm")) {
        return std::move(error).context(fmt::format(
            "{}-shm is missing and cannot be created beside the catalog, which its -wal needs "
            "to be read",
            real));
    }
    return error;
}

Result<void> open_editor_file(LrcatConnection::Impl& impl, const std::filesystem::path& path,
                              bool may_attach_writable) {
    if (stopping()) return Error(kStopping);
    const std::string real = real_path_of(path);
    // SQLite opens the file and its journals without O_NONBLOCK: a FIFO or a device under one
    // of those names would hold the thread for good. Looked at, not opened: closing any
    // descriptor of the file would drop the locks this process's connections hold on it.
    for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
        TAVO_TRY_VOID(refuse_unless_regular(real + suffix));
    }
    const bool as_written = read_as_written(real);
    // The file itself is read-only by its URI whatever the connection's flags allow.
    std::string uri = sqlite_file_uri(real) + (as_written ? "?mode=ro" : "?mode=ro&immutable=1");
    const int access =
        may_attach_writable ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY;
    // Read as immutable, the file is opened once, checked, and read through that descriptor:
    // a FIFO renamed over it after the look above is never opened.
    std::optional<RegularFile> checked;
    if (!as_written && g_through_descriptors.load(std::memory_order_acquire)) {
        auto file = open_regular_file(real);
        if (file.ok()) {
            uri += fmt::format("&descriptor={}", file->fd());
            checked = std::move(file).value();
        } else if (file.error().message().ends_with("is not a regular file")) {
            return std::move(file).error();
        }
        // Not there, or not to be opened: SQLite's own open says so, as it always has.
    }
    auto opened =
        open_uri(impl, uri, access | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW,
                 checked ? descriptor_vfs()->zName : nullptr);
    checked.reset();  // SQLite reads its own duplicate
    if (!opened.ok()) return unopenable_without_shm(std::move(opened).error(), real);
    TAVO_TRY_VOID(guard_connection(impl));
    if (as_written) {
        auto committed = check_committed(impl.db);
        if (!committed.ok()) {
            return unopenable_without_shm(std::move(committed).error(), real);
        }
    }
    check_plain_tables(impl);
    return {};
}

}  // namespace

void read_editor_files_through_descriptors() {
    (void)descriptor_vfs();
    g_through_descriptors.store(true, std::memory_order_release);
}

std::string editor_file_query(const std::filesystem::path& path) {
    return read_as_written(real_path_of(path)) ? "mode=ro" : "immutable=1";
}

std::shared_ptr<void> end_catalog_reads_on(base::StopToken stop) {
    auto& registry = stop_registry();
    const std::lock_guard lock(registry.mu);
    const std::uint64_t id = registry.next++;
    registry.stops.emplace_back(id, std::move(stop));
    registry.count.store(registry.stops.size(), std::memory_order_release);
    return std::shared_ptr<void>(nullptr, [id](void*) {
        auto& owner = stop_registry();
        const std::lock_guard held(owner.mu);
        std::erase_if(owner.stops, [id](const auto& entry) { return entry.first == id; });
        owner.count.store(owner.stops.size(), std::memory_order_release);
    });
}

bool is_being_written(const Error& error) {
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->message() == kBeingWritten) return true;
    }
    return false;
}

bool is_malformed_read(const Error& error) {
    if (const auto* code = error.find_kind<db::SqliteResultCode>();
        code != nullptr &&
        ((code->extended & 0xff) == SQLITE_CORRUPT || code->extended == SQLITE_READONLY_ROLLBACK)) {
        return true;
    }
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (e->message().find("database disk image is malformed") != std::string::npos) {
            return true;
        }
    }
    return false;
}

void wait_before_malformed_retry() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

std::string sqlite_file_uri(std::string_view path) {
    // The extended-length prefix of another platform's paths names the same file without it.
    if (path.size() >= 4 && path.substr(0, 4) == "\\\\?\\") path.remove_prefix(4);
    std::string uri = "file:";
    uri.reserve(path.size() + 5);
    for (const char c : path) {
        const auto byte = static_cast<unsigned char>(c);
        // '%' too: SQLite decodes escapes in a URI, so "%2f" in a name would name another file.
        if (c == '%' || c == '?' || c == '#' || byte < 0x20 || byte == 0x7f) {
            uri += fmt::format("%{:02x}", byte);
        } else if (c == '/' && uri.back() == '/') {
            continue;  // a run of slashes names what one slash names
        } else {
            uri += c;
        }
    }
    return uri;
}

Result<std::string> sqlite_readonly_uri(const std::filesystem::path& path, bool immutable) {
    if (!path.is_absolute()) {
        return Error::format("Failed to convert path to URL: {}", path.native());
    }
    const std::string real = real_path_of(path);
    boost::urls::url url;
    url.set_scheme("file");
    url.set_encoded_host("");
    url.set_path(real);
    url.set_encoded_query(immutable && !read_as_written(real) ? "mode=ro&immutable=1" : "mode=ro");
    return std::string(url.buffer());
}

LrcatConnection::Impl::~Impl() {
    for (auto& [sql, statements] : cached) {
        for (sqlite3_stmt* stmt : statements) sqlite3_finalize(stmt);
    }
    if (db != nullptr) sqlite3_close_v2(db);
}

LrcatConnection::LrcatConnection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LrcatConnection LrcatConnection::adopt(std::unique_ptr<Impl> impl) {
    return LrcatConnection(std::move(impl));
}
LrcatConnection::LrcatConnection(LrcatConnection&& other) noexcept = default;
LrcatConnection& LrcatConnection::operator=(LrcatConnection&& other) noexcept = default;
LrcatConnection::~LrcatConnection() = default;

const std::string& LrcatConnection::path() const { return impl_->path; }

Result<LrcatConnection> LrcatConnection::open(const std::filesystem::path& path) {
    const Span span(Level::Info, kTarget, "open");
    const std::string& text = path.native();
    if (!base::is_valid_utf8(text)) return Error("Failed to convert path to string");
    auto impl = std::make_unique<Impl>();
    impl->path = text;
    TAVO_TRY_VOID(open_editor_file(*impl, path));
    return LrcatConnection(std::move(impl));
}

Result<LrcatConnection> LrcatConnection::open_to_build_from(const std::filesystem::path& path) {
    const Span span(Level::Info, kTarget, "open");
    const std::string& text = path.native();
    if (!base::is_valid_utf8(text)) return Error("Failed to convert path to string");
    auto impl = std::make_unique<Impl>();
    impl->path = text;
    TAVO_TRY_VOID(open_editor_file(*impl, path, true));
    return LrcatConnection(std::move(impl));
}

Result<LrcatConnection> LrcatConnection::open_own_read_only(const std::filesystem::path& path) {
    const Span span(Level::Info, kTarget, "open");
    const std::string& text = path.native();
    if (!base::is_valid_utf8(text)) return Error("Failed to convert path to string");
    auto impl = std::make_unique<Impl>();
    impl->path = text;
    TAVO_TRY_VOID(open_uri(*impl, sqlite_file_uri(text) + "?mode=ro",
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    return LrcatConnection(std::move(impl));
}

Result<LrcatConnection> LrcatConnection::open_read_write(std::optional<std::string> path) {
    const Span span(Level::Info, kTarget, "open");
    auto impl = std::make_unique<Impl>();
    impl->path = path ? std::move(*path) : std::string(":memory:");
    // A plain path, not a URI: the reader's own files are named by the reader.
    const std::string name = impl->path == ":memory:" ? impl->path : db::plain_path(impl->path);
    TAVO_TRY_VOID(open_uri(
        *impl, name,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX));
    return LrcatConnection(std::move(impl));
}

// ---------------------------------------------------------------------------------------------
// Rows

Result<int> Row::index_of(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    const int count = sqlite3_column_count(stmt);
    for (int i = 0; i < count; ++i) {
        const char* name = sqlite3_column_name(stmt, i);
        if (name != nullptr && column == name) return i;
    }
    return Error::format("Invalid column name: {}", column);
}

namespace {

Error invalid_type(sqlite3_stmt* stmt, int index, std::string_view column) {
    return Error::format("Invalid column type {} at index: {}, name: {}",
                         storage_class_name(sqlite3_column_type(stmt, index)), index, column);
}

Result<std::string> read_text(sqlite3_stmt* stmt, int index) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt, index));
    const int size = sqlite3_column_bytes(stmt, index);
    std::string text = data == nullptr ? std::string() : std::string(data, size);
    if (!base::is_valid_utf8(text)) {
        return Error::format("Conversion error from type Text at index: {}, invalid utf-8", index);
    }
    return text;
}

}  // namespace

Result<std::string> Row::get_text(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    if (sqlite3_column_type(stmt, index) != SQLITE_TEXT) return invalid_type(stmt, index, column);
    return read_text(stmt, index);
}

Result<std::int64_t> Row::get_i64(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    if (sqlite3_column_type(stmt, index) != SQLITE_INTEGER) {
        return invalid_type(stmt, index, column);
    }
    return static_cast<std::int64_t>(sqlite3_column_int64(stmt, index));
}

Result<double> Row::get_f64(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    const int type = sqlite3_column_type(stmt, index);
    if (type == SQLITE_FLOAT) return sqlite3_column_double(stmt, index);
    if (type == SQLITE_INTEGER) return static_cast<double>(sqlite3_column_int64(stmt, index));
    return invalid_type(stmt, index, column);
}

Result<std::vector<std::uint8_t>> Row::get_blob(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    if (sqlite3_column_type(stmt, index) != SQLITE_BLOB) return invalid_type(stmt, index, column);
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt, index));
    const int size = sqlite3_column_bytes(stmt, index);
    if (data == nullptr) return std::vector<std::uint8_t>();
    return std::vector<std::uint8_t>(data, data + size);
}

Result<std::optional<std::string>> Row::get_optional_text(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::optional<std::string>();
    TAVO_TRY(std::string text, get_text(column));
    return std::optional<std::string>(std::move(text));
}

Result<std::optional<std::int64_t>> Row::get_optional_i64(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::optional<std::int64_t>();
    TAVO_TRY(const std::int64_t value, get_i64(column));
    return std::optional<std::int64_t>(value);
}

Result<std::optional<double>> Row::get_optional_f64(std::string_view column) const {
    auto* stmt = static_cast<sqlite3_stmt*>(statement_);
    TAVO_TRY(const int index, index_of(column));
    if (sqlite3_column_type(stmt, index) == SQLITE_NULL) return std::optional<double>();
    TAVO_TRY(const double value, get_f64(column));
    return std::optional<double>(value);
}

// ---------------------------------------------------------------------------------------------
// Statements

Result<void> execute_single(LrcatConnection& connection, std::string_view sql,
                            const Params& params) {
    const Span span(Level::Info, kTarget, "execute_single");
    TAVO_DEBUG(kTarget, "Executing SQL: {}", sql);
    TAVO_TRY(const auto lease, prepare(connection, sql));
    sqlite3* db = raw_handle(connection);
    TAVO_TRY_VOID(bind(db, lease->get(), params));
    const int rc = sqlite3_step(lease->get());
    if (rc == SQLITE_ROW) return Error("Execute returned results - did you mean to call query?");
    if (rc != SQLITE_DONE) return statement_error(db, rc);
    return {};
}

Result<void> execute_batch(LrcatConnection& connection, std::string_view sql) {
    const Span span(Level::Info, kTarget, "execute_batch");
    TAVO_DEBUG(kTarget, "Executing multiple SQL statements: {}", sql);
    TAVO_TRY_VOID(check_not_refused(connection.impl()));
    sqlite3* db = raw_handle(connection);
    const std::string text(sql);
    char* message = nullptr;
    const int rc = sqlite3_exec(db, text.c_str(), nullptr, nullptr, &message);
    if (rc == SQLITE_OK) return {};
    Error error = statement_error(db, rc, message);
    sqlite3_free(message);
    return error;
}

namespace detail {

Result<void> run_query(LrcatConnection& connection, std::string_view sql, const Params& params,
                       bool once, const char* span_name,
                       const std::function<Result<void>(const Row&)>& on_row) {
    const Span span(Level::Info, kTarget, span_name);
    TAVO_TRY(const auto lease, prepare(connection, sql));
    sqlite3* db = raw_handle(connection);
    TAVO_TRY_VOID(bind(db, lease->get(), params));
    TAVO_DEBUG(kTarget, "Executing SQL: {}", sql);
    const Row row(lease->get());
    for (bool first = true;; first = false) {
        const int rc = sqlite3_step(lease->get());
        if (rc == SQLITE_DONE) {
            if (once && first) return Error("No such a row");
            return {};
        }
        if (rc != SQLITE_ROW) return statement_error(db, rc);
        TAVO_TRY_VOID(on_row(row));
        if (once) return {};
    }
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Attached databases

AttachedDatabase& AttachedDatabase::operator=(AttachedDatabase&& other) noexcept {
    if (this != &other) {
        detach_database();
        schema_name_ = std::move(other.schema_name_);
        connection_ = std::exchange(other.connection_, nullptr);
    }
    return *this;
}

void AttachedDatabase::detach_database() {
    if (connection_ == nullptr) return;
    LrcatConnection& connection = *std::exchange(connection_, nullptr);
    // Run from a destructor: running out of memory here leaves the database attached to a
    // connection about to go, rather than ending the engine.
    try {
        auto detached = execute_single(connection, "DETACH DATABASE ?1", {schema_name_});
        if (detached.ok()) {
            TAVO_DEBUG(kTarget, "Successfully detached database '{}'", schema_name_);
        } else {
            TAVO_WARN(kTarget, "Failed to detach database '{}': {}", schema_name_,
                      detached.error().chain());
        }
    } catch (...) {
    }
}

Result<AttachedDatabase> attach_database(LrcatConnection& connection, const std::string& url,
                                         const std::string& schema_name) {
    TAVO_TRY_VOID(execute_single(connection, "ATTACH DATABASE ?1 as ?2", {url, schema_name}));
    return AttachedDatabase(schema_name, connection);
}

Result<AttachedDatabase> attach_lrcat_index_database(LrcatConnection& connection,
                                                     const std::filesystem::path& index_path) {
    struct stat st{};
    if (::stat(index_path.c_str(), &st) != 0) {
        return Error::format("Failed to attach lrcat index database: file does not exist at {}",
                             index_path.native());
    }
    auto url = sqlite_readonly_uri(index_path);
    if (!url.ok()) {
        return std::move(url).error().context(fmt::format(
            "Failed to convert lrcat index path {} to SQLite URI", index_path.native()));
    }
    auto attached = attach_database(connection, *url, "lrcat_index");
    if (!attached.ok()) return std::move(attached).error().context("Failed to attach " + *url);
    return std::move(attached).value();
}

// ---------------------------------------------------------------------------------------------
// The typed catalog connection

int log_lrcat_query(unsigned event, void* /*context*/, void* statement, void* /*sql*/) {
    if (event != SQLITE_TRACE_STMT || statement == nullptr) return 0;
    if (!base::log::enabled(Level::Debug, kTarget)) return 0;
    char* expanded = sqlite3_expanded_sql(static_cast<sqlite3_stmt*>(statement));
    const char* text =
        expanded != nullptr ? expanded : sqlite3_sql(static_cast<sqlite3_stmt*>(statement));
    TAVO_DEBUG(kTarget, "lrcat query: {}", text != nullptr ? text : "");
    sqlite3_free(expanded);
    return 0;
}

Result<LrcatConnection> open_typed_catalog_connection(const std::filesystem::path& catalog_path) {
    const std::string& text = catalog_path.native();
    if (!base::is_valid_utf8(text)) return Error("Failed to convert path to string");
    TAVO_DEBUG(kTarget, "Connecting to Lightroom catalog at {}", text);
    auto impl = std::make_unique<LrcatConnection::Impl>();
    impl->path = text;
    auto opened = open_editor_file(*impl, catalog_path);
    if (!opened.ok()) {
        return std::move(opened).error().context(
            "Failed to establish the Lightroom catalog connection");
    }
    // The connection's busy wait is already the 5000 ms one, cut short by the engine's stop.
    impl->log_statements = true;
    return LrcatConnection::adopt(std::move(impl));
}

}  // namespace tavo::rurerizivo::lrcat_query
