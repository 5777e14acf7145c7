-- State of the plug-in process, set up once, when first loaded.

local utils = require 'utils'

return {
  -- When this instance started; the engine tells an older instance to stop.
  START_TIME = utils.now(),
  -- Set false by "Die"; the start-up task polls while it is true.
  RUNNING = true,
  -- The request being carried out (`current_task`, its type) and its percent done
  -- (`progress`); both nil when idle.
  STATE = {},
}
