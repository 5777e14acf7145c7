-- Start-up of the plug-in, run by Lightroom when it loads the plug-in and again by the
-- "Force Start" menu entry: polls the engine for requests until told to stop.

local lr = require 'lightroom'
local utils = require 'utils'
local handlers = require 'handlers'
local globals = require 'globals'

-- "Force Start" after a "Die" polls again.
globals.RUNNING = true

lr.LrTasks.startAsyncTask(function()
  utils.log.info("Starting TavoCore  plugin")
  while globals.RUNNING do
    handlers.process_events(5)
  end
end, "main")
