/*
 * Carries an ingestion through its states, in the database and towards the listening front-end. A
 * status change is set in the caller's record, stored over a pooled connection and only then
 * announced, so a failed write returns its error and sends no event. Completion removes the row at
 * once, unless a backup follows: the row then stays until settle_backed_up_ingestions removes it
 * or marks it as interrupted. Progress is sent as events alone and stores nothing.
 */
#include "engine/ingest/ingestion_status.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/sse/ingest_events.hpp"
#include "query/ingest.hpp"
#include "query/transaction.hpp"

namespace tavo::engine::ingest {
namespace {

constexpr const char* kTarget = "tavo_revera_engin::ingest";

base::Result<db::PooledConnection> status_connection(db::ConnectionPool& pool) {
    auto conn = pool.get();
    if (!conn.ok()) {
        return std::move(conn).error().context(
            "Couldn't get database connection to update ingestion status");
    }
    return conn;
}

base::Result<void> store_status(db::Connection& conn, const data::Ingestion& ingestion) {
    auto updated =
        query::ingest::update_ingestion_status_query(conn, ingestion.id, ingestion.status);
    if (!updated.ok()) {
        return std::move(updated).error().context(
            fmt::format("Failed to update ingestion status for {} to {}", ingestion_text(ingestion),
                        ingest_status_name(ingestion.status)));
    }
    return {};
}

}  // namespace

std::string_view ingest_status_name(data::IngestStatus status) {
    switch (status) {
        case data::IngestStatus::Interrupted:
            return "Interrupted";
        case data::IngestStatus::Copying:
            return "Copying";
        case data::IngestStatus::Complete:
            return "Complete";
        case data::IngestStatus::Undefined:
            break;
    }
    // Reached by Undefined and also by a value outside the enum's names, so the text is never
    // empty.
    return "Undefined";
}

std::string ingestion_text(const data::Ingestion& ingestion) {
    return fmt::format("{} ({} => {})", ingestion.id, ingestion.source, ingestion.project_id);
}

base::Result<void> set_ingestion_status(db::ConnectionPool& pool, const sse::SseNotifier& notifier,
                                        data::Ingestion& ingestion, data::IngestStatus status) {
    ingestion.status = status;
    {
        // The block gives the connection back to the pool before the event is sent.
        TAVO_TRY(auto conn, status_connection(pool));
        TAVO_TRY_VOID(store_status(*conn, ingestion));
    }
    sse::notify_ingest_status_changed(notifier, ingestion);
    return {};
}

// Meant to be called for each processed photo: it thins the events out itself. With nothing to
// process it sends none.
void send_ingest_progress(const sse::SseNotifier& notifier, const data::Ingestion& ingestion,
                          std::uint64_t processed, std::uint64_t total) {
    if (total == 0) return;
    // Sends at multiples of a hundredth of the total, rounded down: of 1000 photos every 10th, of
    // 250 every 2nd. Below 100 every call sends, and testing that first keeps the remainder from
    // dividing by zero.
    if (total >= 100 && processed % (total / 100) != 0) return;
    sse::notify_ingest_status_changed(notifier, ingestion, sse::IngestCounters{processed, total});
}

base::Result<void> complete_ingestion(db::ConnectionPool& pool, const sse::SseNotifier& notifier,
                                      data::Ingestion& ingestion, std::uint64_t total,
                                      bool backup_follows,
                                      const std::optional<base::Error>& left_out) {
    TAVO_INFO(kTarget, "Completed ingestion {}", ingestion_text(ingestion));
    ingestion.status = data::IngestStatus::Complete;
    // With a backup to follow the row is left as it is, so the Complete status is in the record
    // and the event but not in the database.
    if (!backup_follows) {
        TAVO_TRY(auto conn, status_connection(pool));
        TAVO_TRY_VOID(store_status(*conn, ingestion));
        if (auto removed = query::ingest::remove_ingestion(*conn, ingestion.id); !removed.ok()) {
            return std::move(removed).error().context(
                fmt::format("Failed to delete ingestion {}", ingestion_text(ingestion)));
        }
    }
    // Both counters are the total, so a listener ends at the full count even if the last progress
    // call was thinned out.
    sse::notify_ingest_status_changed(notifier, ingestion, sse::IngestCounters{total, total},
                                      left_out);
    return {};
}

// Ends what complete_ingestion left open, once the backup is over. All ids are handled in one
// transaction, so one failure leaves every row as it was. No event is sent from here.
base::Result<void> settle_backed_up_ingestions(db::Connection& conn,
                                               const std::vector<base::Uuid>& ingestion_ids,
                                               bool whole) {
    return query::with_immediate_transaction(conn, [&]() -> base::Result<void> {
        for (const auto& id : ingestion_ids) {
            if (whole) {
                if (auto r = query::ingest::remove_ingestion(conn, id); !r.ok())
                    return std::move(r).error().context(
                        fmt::format("Failed to delete ingestion {}", id));
                continue;
            }
            if (auto r = query::ingest::update_ingestion_status_query(
                    conn, id, data::IngestStatus::Interrupted);
                !r.ok()) {
                return std::move(r).error().context(
                    fmt::format("Failed to interrupt ingestion {}", id));
            }
        }
        return {};
    });
}

// `error` is the reason of the failure, logged and sent along with the event; the result tells
// only whether the failure could be recorded.
base::Result<void> fail_ingestion(db::ConnectionPool& pool, const sse::SseNotifier& notifier,
                                  data::Ingestion& ingestion, const base::Error& error,
                                  base::mpsc::Sender<scan::IngestItem>& scan) {
    TAVO_WARN(kTarget, "Ingestion {} failed: {}", ingestion.id, error.chain());
    scan::IngestItem cancel;  // none: the ingest scan stops its work for this ingestion
    if (scan.try_push(cancel) == base::SendStatus::Closed) {
        return base::Error::format(
            "Ingestion scanning channel closed before cancellation could be set for ingestion {}",
            ingestion.id);
    }
    ingestion.status = data::IngestStatus::Interrupted;
    {
        TAVO_TRY(auto conn, status_connection(pool));
        TAVO_TRY_VOID(store_status(*conn, ingestion));
    }
    // Sent without counters, so the event carries the reason and no progress.
    sse::notify_ingest_status_changed(notifier, ingestion, std::nullopt, error);
    return {};
}

}  // namespace tavo::engine::ingest
