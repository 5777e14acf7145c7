#pragma once
// Catalog jobs in a process of their own. Whatever a stranger's catalog, preview database or
// preview file makes its reader do (a b-tree whose pages point at one child a thousand times,
// a root path of megabytes joined into every row, a schema that costs hundreds of megabytes to
// parse, a FIFO swapped in under its name), it does so in a child of the engine that the
// operating system bounds: its address space, the bytes it may write to a file, its processor
// time; and the engine keeps its wall deadline and its resident size, killing it (SIGKILL) at
// either, at a cancel of its work and at the engine's stop. The job fails with the reason.
//
// The child is the catalog reader, a program built and installed beside the engine's
// (engine/catalogs/catalog_reader_main.cpp), started with `kCatalogJobArgument` and the job's
// name; it reads the request (JSON) on its standard input and writes one reply (JSON) on its
// standard output, which the engine reads with its bounded JSON reader. A job that runs long
// (an index build) may also send lines before its reply, each one JSON value the engine reads
// with the same reader and its own bound, and hands on as it comes.
//
//   // in the child, before `catalog_child_main`:
//   add_catalog_job("folders", [](const nlohmann::json& request) { ...; return reply; });
//   // in the engine, on the catalog lane:
//   auto reply = run_catalog_job("folders", request);
//
// Everything here is blocking; callers run it on the catalog lane, whose width bounds the
// children at once.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace tavo::rurerizivo {

// The program argument that names the job: the job's name follows.
inline constexpr std::string_view kCatalogJobArgument = "--catalog-job";
inline constexpr std::string_view kCatalogReaderProgram = "tavo-catalog-reader";

struct CatalogChildLimits {
    // The child's resident size at most (the engine kills it past this), and its address
    // space where the build allows one (a sanitizer's shadow maps terabytes it never uses).
    std::uint64_t memory_bytes = 0;
    std::uint64_t address_space_bytes = 0;
    std::uint64_t file_bytes = 0;  // any one file it writes
    std::chrono::seconds cpu{0};
    std::chrono::milliseconds wall{0};
    std::size_t reply_bytes = 0;  // what the engine reads of its reply
    std::size_t line_bytes = 0;   // of each line sent before it; 0 for reply_bytes
};

// The bounds of a read: 56 MB resident (the lane's four children so within 224 MB), 1 GiB of
// address space, 8 s of processor and of wall time, a reply of 8 MiB, a file of 16 MiB (the
// `-shm` SQLite keeps beside a catalog in WAL mode is the only file a read writes).
CatalogChildLimits catalog_read_limits();

// A job as the child runs it: the request in, the reply out. Its failure goes back to the
// engine as the error's messages, outermost first.
using CatalogJob = std::function<base::Result<nlohmann::json>(const nlohmann::json& request)>;
// Known to the child from here on; a name given twice keeps the last job.
void add_catalog_job(std::string name, CatalogJob job);

// Sends one line to the engine ahead of the reply; fails once the engine stopped reading.
using CatalogJobEmit = std::function<base::Result<void>(const nlohmann::json& line)>;
using StreamingCatalogJob = std::function<base::Result<nlohmann::json>(
    const nlohmann::json& request, const CatalogJobEmit& emit)>;
void add_streaming_catalog_job(std::string name, StreamingCatalogJob job);

// Whether the program was started with a job to run.
bool is_catalog_child(int argc, const char* const* argv);
// The child's whole life: reads the request, runs the job named after the argument, writes
// the reply, and returns the program's status.
int catalog_child_main(int argc, const char* const* argv);

// Cancels the jobs it is handed to: each is killed at once, then fails "the catalog read was
// cancelled". A copy cancels the same jobs.
class CatalogJobCancel {
  public:
    CatalogJobCancel();
    void cancel();
    // Its own cancel, or every cancel it follows cancelled (when it follows any).
    [[nodiscard]] bool cancelled() const;
    // From now on cancelled also once `other` and every other cancel it follows are: the one
    // child several callers joined is ended when the last of them has gone, not the first.
    void follow(const CatalogJobCancel& other);

  private:
    struct State;  // rurerizivo/catalog_cancel.cpp
    std::shared_ptr<State> state_;
};

// Runs `job` on `request` in a child and waits for its reply. Fails with the job's own error,
// or with why the child was ended: "the catalog read took longer than its deadline", "the
// catalog read needed more memory than a catalog's reads take", "the catalog read needed more
// processor time than a catalog's reads take", "the catalog read wrote more than ...", "the
// engine is stopping", "the catalog read was cancelled", "the catalog reader ended without a
// reply", or the reply's own refusal by the JSON reader. Each line the job sends before its
// reply goes to `on_line` as it arrives, on the caller's thread; its error ends the child, and
// is the job's. A line from a job run without `on_line` is the child's fault.
using CatalogJobLine = std::function<base::Result<void>(nlohmann::json line)>;
base::Result<nlohmann::json> run_catalog_job(std::string_view job, const nlohmann::json& request,
                                             const CatalogChildLimits& limits,
                                             const CatalogJobCancel* cancel = nullptr,
                                             const CatalogJobLine& on_line = {});

// The engine's stop: every child running is killed at once, and no child starts from now on.
void end_catalog_children();
// An engine started again in the same process (its library's tests): children may start again.
void allow_catalog_children_again();

// The program the children are started from: kCatalogReaderProgram beside the running
// program by default; tests name the one their build made.
void set_catalog_child_program(std::string path);

}  // namespace tavo::rurerizivo
