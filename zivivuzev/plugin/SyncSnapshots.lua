-- The "Sync Snapshots" menu entry.

local lr = require 'lightroom'
local sync_snapshots = require 'sync_snapshots'

lr.LrTasks.startAsyncTask(sync_snapshots.run, "sync_snapshots")
