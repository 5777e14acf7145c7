#pragma once
// An ingestion's status as its task moves it along: each change stored and then announced
// as "ingest_status_changed", progress announced at most about a hundred times, a finished
// ingestion stored complete and removed, and a failed one stored interrupted with its error.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/concurrency/mpsc.hpp"
#include "base/error.hpp"
#include "base/uuid.hpp"
#include "data/ingestion.hpp"
#include "db/pool.hpp"
#include "engine/scan/requests.hpp"

namespace tavo::engine::sse {
class SseNotifier;
}  // namespace tavo::engine::sse

namespace tavo::engine::ingest {

// "Interrupted", "Undefined", "Copying", "Complete".
std::string_view ingest_status_name(data::IngestStatus status);
// "{id} ({source} => {project id})", the ids as 32 hexadecimal digits.
std::string ingestion_text(const data::Ingestion& ingestion);

// Stores the status in the record and the database, then announces it. Errors: "Couldn't
// get database connection to update ingestion status", "Failed to update ingestion status
// for {} to {}"; nothing is announced then.
base::Result<void> set_ingestion_status(::tavo::db::ConnectionPool& pool,
                                        const sse::SseNotifier& notifier,
                                        data::Ingestion& ingestion, data::IngestStatus status);

// Announces progress (processed counts from 1): after every photo when there are fewer than
// 100, else whenever processed is a multiple of total / 100; never for no photos.
void send_ingest_progress(const sse::SseNotifier& notifier, const data::Ingestion& ingestion,
                          std::uint64_t processed, std::uint64_t total);

// Stores the ingestion complete, removes it with its staged photos, and announces it with
// the counters (total, total). Errors as set_ingestion_status, or "Failed to delete
// ingestion {}"; nothing is announced then. With `backup_follows` the project copy is
// announced complete but the stored ingestion stays as it is until its backup has ended
// (settle_backed_up_ingestions), so a restart in between still lists and resumes it.
// `left_out`, when some photos could not be copied at all (their names refused), goes in
// the announcement's error list.
base::Result<void> complete_ingestion(::tavo::db::ConnectionPool& pool,
                                      const sse::SseNotifier& notifier, data::Ingestion& ingestion,
                                      std::uint64_t total, bool backup_follows = false,
                                      const std::optional<base::Error>& left_out = std::nullopt);

// The end of a backup for the ingestions it carried: a whole backup removes them with their
// staged photos; one with failed copies leaves them interrupted, to be resumed (which copies
// again only what the backup roots lack) or deleted.
base::Result<void> settle_backed_up_ingestions(::tavo::db::Connection& conn,
                                               const std::vector<base::Uuid>& ingestion_ids,
                                               bool whole);

// After a photo could not be ingested: tells the ingest scan to cancel, stores the
// ingestion interrupted and announces it with the error. A closed scan channel fails with
// "Ingestion scanning channel closed before cancellation could be set for ingestion {}" and
// changes nothing; a failed status write is returned as set_ingestion_status's.
base::Result<void> fail_ingestion(::tavo::db::ConnectionPool& pool,
                                  const sse::SseNotifier& notifier, data::Ingestion& ingestion,
                                  const base::Error& error,
                                  base::mpsc::Sender<scan::IngestItem>& scan);

}  // namespace tavo::engine::ingest
