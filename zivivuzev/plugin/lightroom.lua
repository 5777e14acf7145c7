-- The one place the plug-in takes the Lightroom SDK from. Inside Lightroom it hands out
-- the imported namespaces. With TEST_MODE set in the manifest (only test copies of the
-- manifest set it) it hands out simulated namespaces of the same names instead, so the
-- plug-in runs unchanged under a plain Lua 5.1 interpreter: an in-memory catalog, tasks
-- as coroutines under a small scheduler, HTTP over LuaSocket, and dialogs, progress
-- scopes and preferences that record what the plug-in did with them. Tests reach the
-- records and the catalog through the extra `TEST` entry.

local info = require 'Info'

if not info.TEST_MODE then
  return {
    LrApplication = import 'LrApplication',
    LrApplicationView = import 'LrApplicationView',
    LrBinding = import 'LrBinding',
    LrDate = import 'LrDate',
    LrDialogs = import 'LrDialogs',
    LrFunctionContext = import 'LrFunctionContext',
    LrHttp = import 'LrHttp',
    LrLogger = import 'LrLogger',
    LrPrefs = import 'LrPrefs',
    LrTasks = import 'LrTasks',
    LrView = import 'LrView',
    _PLUGIN = _PLUGIN,
  }
end

io.stderr:write("----- TEST_MODE IS ENABLED -----\n")

local socket = require 'socket'

-- Seconds between 1970-01-01 and 2001-01-01, where Lightroom's clock starts.
local COCOA_EPOCH = 978307200

local TEST = {
  module = "library",
  lr_version = "13.3 [ simulated ]",
  catalog = nil,
  prefs = {},
  -- Every call the plug-in made of a recording namespace, in order: { what = ..., ... }.
  calls = {},
  progress_scopes = {},
  floating_dialogs = {},
  modal_dialogs = {},
  transactions = {},
  task_errors = {},
  -- Seconds each photo change takes, to give a running command some length.
  photo_delay = 0,
  -- Answer of presentModalDialog: a text, or a function given the dialog's arguments.
  modal_answer = "ok",
  -- Whether a progress scope reports the user's cancel: a function given the scope.
  progress_canceled = function(scope) return false end,
  -- Replaces the network for tests that script the engine: given (url, body, headers,
  -- method, timeout), returns what LrHttp.post returns.
  http_post = nil,
}

local function record(entry)
  TEST.calls[#TEST.calls + 1] = entry
  return entry
end

-- Tasks ----------------------------------------------------------------------------------

local tasks = {}
local current = nil

-- pcall that lets the protected function yield to the scheduler.
local function task_pcall(f, ...)
  local co = coroutine.create(f)
  local results = { coroutine.resume(co, ...) }
  while true do
    if not results[1] then return false, results[2] end
    if coroutine.status(co) == "dead" then return unpack(results) end
    results = { coroutine.resume(co, coroutine.yield(unpack(results, 2))) }
  end
end

local LrTasks = {}

function LrTasks.startAsyncTask(f, name)
  local task = { name = name or "task", wake = 0 }
  task.co = coroutine.create(f)
  tasks[#tasks + 1] = task
  record({ what = "startAsyncTask", name = task.name })
end

function LrTasks.yield()
  if current and coroutine.running() then coroutine.yield() end
end

function LrTasks.sleep(seconds)
  if current and coroutine.running() then
    current.wake = socket.gettime() + seconds
    coroutine.yield()
  else
    socket.sleep(seconds)
  end
end

LrTasks.pcall = task_pcall

function LrTasks.canYield()
  return current ~= nil and coroutine.running() ~= nil
end

-- Runs the tasks until none is left or `limit` seconds have passed; true when none is left.
function TEST.run_tasks(limit)
  local deadline = socket.gettime() + (limit or 600)
  while #tasks > 0 do
    if socket.gettime() > deadline then return false end
    local now = socket.gettime()
    local soonest = math.huge
    local ran = false
    for i = #tasks, 1, -1 do
      local task = tasks[i]
      if task.wake <= now then
        ran = true
        current = task
        local ok, err = coroutine.resume(task.co)
        current = nil
        if not ok then
          TEST.task_errors[#TEST.task_errors + 1] = task.name .. ": " .. tostring(err)
          io.stderr:write("task '" .. task.name .. "' failed: " .. tostring(err) .. "\n")
        end
        if coroutine.status(task.co) == "dead" then table.remove(tasks, i) end
      elseif task.wake < soonest then
        soonest = task.wake
      end
    end
    if not ran and soonest < math.huge then
      socket.sleep(math.max(0, math.min(soonest - socket.gettime(), 0.05)))
    end
  end
  return true
end

function TEST.task_count()
  return #tasks
end

-- Catalog --------------------------------------------------------------------------------

local Photo = {}
Photo.__index = Photo

local function slow_down()
  if TEST.photo_delay > 0 then socket.sleep(TEST.photo_delay) end
end

function Photo:getDevelopSnapshots()
  local out = {}
  for i, s in ipairs(self.snapshots) do
    out[i] = { name = s.name, snapshotID = s.snapshotID }
  end
  return out
end

function Photo:require_write_access(what)
  if not self.catalog.writing then
    error(what .. " must be called inside withWriteAccessDo", 3)
  end
end

function Photo:applyDevelopSnapshot(id)
  self:require_write_access("applyDevelopSnapshot")
  slow_down()
  for _, s in ipairs(self.snapshots) do
    if s.snapshotID == id then
      self.applied_snapshot = s.name
      record({ what = "applyDevelopSnapshot", photo = self.uuid, name = s.name })
      return
    end
  end
  error("unknown snapshot " .. tostring(id), 2)
end

function Photo:getDevelopSettings()
  local copy = {}
  for k, v in pairs(self.settings) do copy[k] = v end
  return copy
end

function Photo:applyDevelopSettings(settings, name)
  self:require_write_access("applyDevelopSettings")
  slow_down()
  for k, v in pairs(settings or {}) do self.settings[k] = v end
  record({ what = "applyDevelopSettings", photo = self.uuid, name = name })
end

function Photo:createDevelopSnapshot(name, update)
  self:require_write_access("createDevelopSnapshot")
  record({ what = "createDevelopSnapshot", photo = self.uuid, name = name })
  if self.refuse_snapshots then return false end
  for _, s in ipairs(self.snapshots) do
    if s.name == name then
      if not update then return false end
      s.settings = self:getDevelopSettings()
      return true
    end
  end
  self.catalog.next_snapshot_id = self.catalog.next_snapshot_id + 1
  self.snapshots[#self.snapshots + 1] =
    { name = name, snapshotID = self.catalog.next_snapshot_id, settings = self:getDevelopSettings() }
  return true
end

local Catalog = {}
Catalog.__index = Catalog

-- A catalog at `path`; TEST.catalog is the active one.
function TEST.new_catalog(path)
  return setmetatable({ path = path, photos = {}, next_snapshot_id = 0, writing = false,
                        target_photo = nil, target_photos = {} }, Catalog)
end

-- Adds a photo: { uuid = ..., path = ..., snapshots = { "name", ... }, settings = {...} }.
function Catalog:add_photo(fields)
  local photo = setmetatable({ uuid = fields.uuid, path = fields.path, snapshots = {},
                               settings = fields.settings or {}, catalog = self,
                               refuse_snapshots = fields.refuse_snapshots }, Photo)
  for _, name in ipairs(fields.snapshots or {}) do
    self.next_snapshot_id = self.next_snapshot_id + 1
    photo.snapshots[#photo.snapshots + 1] = { name = name, snapshotID = self.next_snapshot_id }
  end
  self.photos[#self.photos + 1] = photo
  return photo
end

function Catalog:getPath() return self.path end

function Catalog:findPhotoByUuid(uuid)
  for _, p in ipairs(self.photos) do
    if p.uuid == uuid then return p end
  end
  return nil
end

function Catalog:findPhotoByPath(path)
  for _, p in ipairs(self.photos) do
    if p.path == path then return p end
  end
  return nil
end

function Catalog:getTargetPhoto() return self.target_photo end
function Catalog:getTargetPhotos() return self.target_photos end

function Catalog:withWriteAccessDo(name, f)
  if self.writing then error("withWriteAccessDo cannot be nested", 2) end
  TEST.transactions[#TEST.transactions + 1] = name
  record({ what = "withWriteAccessDo", name = name })
  self.writing = true
  local ok, err = task_pcall(f)
  self.writing = false
  if not ok then error(err, 0) end
end

local LrApplication = {}
function LrApplication.activeCatalog() return TEST.catalog end
function LrApplication.versionString() return TEST.lr_version end

local LrApplicationView = {}
function LrApplicationView.getCurrentModuleName() return TEST.module end
function LrApplicationView.switchToModule(name)
  record({ what = "switchToModule", name = name })
  TEST.module = name
end

-- Dialogs and views ---------------------------------------------------------------------

local LrDialogs = {}

function LrDialogs.message(message, info_text, style)
  record({ what = "message", message = message, info = info_text, style = style })
end

function LrDialogs.presentModalDialog(args)
  TEST.modal_dialogs[#TEST.modal_dialogs + 1] = args
  record({ what = "presentModalDialog", title = args.title })
  local answer = TEST.modal_answer
  if type(answer) == "function" then return answer(args) end
  return answer
end

function LrDialogs.presentFloatingDialog(plugin, args)
  local dialog = { args = args, closed = false }
  TEST.floating_dialogs[#TEST.floating_dialogs + 1] = dialog
  record({ what = "presentFloatingDialog", title = args.title })
  if args.onShow then
    args.onShow({ close = function() dialog.closed = true end })
  end
end

local Scope = {}
Scope.__index = Scope
function Scope:setPortionComplete(done, total)
  self.portions[#self.portions + 1] = { done, total }
end
function Scope:setCaption(caption) self.captions[#self.captions + 1] = caption end
function Scope:isCanceled() return TEST.progress_canceled(self) and true or false end
function Scope:done() self.finished = true end

function LrDialogs.showModalProgressDialog(args)
  local scope = setmetatable({ args = args, portions = {}, captions = {}, finished = false },
                             Scope)
  TEST.progress_scopes[#TEST.progress_scopes + 1] = scope
  record({ what = "showModalProgressDialog", title = args.title })
  return scope
end

local function view_node(kind)
  return function(_, args)
    local node = { kind = kind }
    for k, v in pairs(args or {}) do node[k] = v end
    return node
  end
end

local LrView = {}
function LrView.osFactory()
  return {
    column = view_node("column"),
    row = view_node("row"),
    picture = view_node("picture"),
    static_text = view_node("static_text"),
    checkbox = view_node("checkbox"),
    push_button = view_node("push_button"),
    popup_menu = view_node("popup_menu"),
    dialog_spacing = function() return 8 end,
  }
end
function LrView.bind(key) return { bind = key } end

local LrBinding = {}
function LrBinding.makePropertyTable(context) return {} end

local LrFunctionContext = {}
function LrFunctionContext.callWithContext(name, f, ...)
  local cleanups = {}
  local context = {
    name = name,
    addCleanupHandler = function(_, h) cleanups[#cleanups + 1] = h end,
    addFailureCleanupHandler = function(_, h) cleanups[#cleanups + 1] = h end,
  }
  record({ what = "callWithContext", name = name })
  local results = { task_pcall(f, context, ...) }
  for i = #cleanups, 1, -1 do pcall(cleanups[i]) end
  if not results[1] then error(results[2], 0) end
  return unpack(results, 2)
end

-- Network, clock, preferences -----------------------------------------------------------

local LrHttp = {}

-- The SDK's order: url, body, headers, method, timeout. Answers (body, headers with
-- `status`) or (nil, { error = { errorCode, name, nativeCode } }).
function LrHttp.post(url, body, headers, method, timeout)
  if TEST.http_post then return TEST.http_post(url, body, headers, method, timeout) end
  local http = require 'socket.http'
  local ltn12 = require 'ltn12'
  local request_headers = { ["content-length"] = tostring(#body) }
  for _, h in ipairs(headers or {}) do request_headers[h.field:lower()] = h.value end
  local chunks = {}
  http.TIMEOUT = timeout or 50
  local ok, code, response_headers = http.request({
    url = url,
    method = method or "POST",
    headers = request_headers,
    source = ltn12.source.string(body),
    sink = ltn12.sink.table(chunks),
  })
  if not ok then
    local reason = tostring(code)
    local error_code = "cannotConnectToHost"
    if reason == "timeout" then error_code = "timedOut" end
    return nil, { error = { errorCode = error_code, name = reason } }
  end
  local out = { status = code }
  for k, v in pairs(response_headers or {}) do out[#out + 1] = { field = k, value = v } end
  return table.concat(chunks), out
end

local LrDate = {}
function LrDate.currentTime() return socket.gettime() - COCOA_EPOCH end
function LrDate.timeToPosixDate(t) return t + COCOA_EPOCH end

local LrPrefs = {}
function LrPrefs.prefsForPlugin() return TEST.prefs end

local LrLogger = setmetatable({}, {
  __call = function()
    local quiet = function() end
    return { enable = quiet, trace = quiet, debug = quiet, info = quiet, warn = quiet,
             error = quiet }
  end,
})

local plugin = { id = info.LrToolkitIdentifier, path = "." }
function plugin:resourceId(name) return self.path .. "/" .. name end

return {
  LrApplication = LrApplication,
  LrApplicationView = LrApplicationView,
  LrBinding = LrBinding,
  LrDate = LrDate,
  LrDialogs = LrDialogs,
  LrFunctionContext = LrFunctionContext,
  LrHttp = LrHttp,
  LrLogger = LrLogger,
  LrPrefs = LrPrefs,
  LrTasks = LrTasks,
  LrView = LrView,
  _PLUGIN = plugin,
  TEST = TEST,
}
