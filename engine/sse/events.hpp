#pragma once
// The catalogue of server-sent events: one operation per event, each building its JSON:API
// document and sending it through the engine's notifier. Publishers call these and never
// write an event's JSON themselves.

#include "engine/sse/asset_events.hpp"      // IWYU pragma: export
#include "engine/sse/duplicate_events.hpp"  // IWYU pragma: export
#include "engine/sse/edit_events.hpp"       // IWYU pragma: export
#include "engine/sse/ingest_events.hpp"     // IWYU pragma: export
#include "engine/sse/notifier.hpp"          // IWYU pragma: export
#include "engine/sse/system_events.hpp"     // IWYU pragma: export
