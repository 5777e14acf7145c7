-- Runs an installed copy of the plug-in (its manifest switched to TEST_MODE) against a
-- running engine, with a small simulated catalog, until the engine tells it to stop.
--   lua5.1 harness.lua <plugin folder> [seconds per photo change]
-- Prints one line "HARNESS <json>" with what the plug-in did, and exits 0 when every task
-- ended without error.

local dir = assert(arg[1], "usage: harness.lua <plugin folder> [delay]")
package.path = dir .. "/?.lua;" .. package.path

local lr = require 'lightroom'
local json = require 'json'
local TEST = lr.TEST

lr._PLUGIN.path = dir
TEST.photo_delay = tonumber(arg[2] or "0") or 0

local catalog = TEST.new_catalog("/cat/Wedding.lrcat")
catalog:add_photo({ uuid = "u1", path = "/shoot/a.cr2",
                    snapshots = { "Warm (via TavoCore )", "Cool (via TavoCore )" } })
catalog:add_photo({ uuid = "u2", path = "/shoot/b.cr2", snapshots = { "Warm (via TavoCore )" } })
catalog:add_photo({ uuid = "u3", path = "/shoot/c.cr2", snapshots = {} })
for i = 1, 40 do
  catalog:add_photo({ uuid = "bulk-" .. i, path = "/shoot/bulk-" .. i .. ".cr2",
                      snapshots = { "Warm (via TavoCore )" } })
end
TEST.catalog = catalog

dofile(dir .. "/InitPlugin.lua")
local finished = TEST.run_tasks(300)

local changed = {}
for _, c in ipairs(TEST.calls) do
  if c.what == "applyDevelopSnapshot" or c.what == "applyDevelopSettings" then
    changed[#changed + 1] = c.photo
  end
end
io.stdout:write("HARNESS " .. json.encode({
  finished = finished,
  changed = changed,
  transactions = TEST.transactions,
  hint_dialogs = #TEST.floating_dialogs,
  task_errors = TEST.task_errors,
}) .. "\n")
io.stdout:flush()
os.exit((finished and #TEST.task_errors == 0) and 0 or 1)
