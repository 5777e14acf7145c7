-- The requests the engine sends the plug-in, and the poll loop that fetches them. One
-- request runs at a time (`STATE.current_task`); the long ones poll the engine between
-- photos, so "Cancel" and "Die" reach them, and any other request that arrives then is
-- refused.

local lr = require 'lightroom'
local json = require 'json'
local utils = require 'utils'
local globals = require 'globals'
local tavo_ai = require 'tavo_ai'

local log = utils.log
local Ok, Err = utils.Ok, utils.Err
local ResultStatus = utils.ResultStatus
local STATE = globals.STATE

local M = {}
local HANDLERS = {}

-- The marker of the system's own snapshots.
local SNAPSHOT_MARKER = "TavoCore "

local function contains(text, part)
  return type(text) == "string" and text:find(part, 1, true) ~= nil
end

local process_request

-- Polls until the engine has nothing more for the plug-in (true), or until "Die" or
-- "Cancel" (false). Requests that arrive meanwhile are carried out and answered.
function M.process_events(timeout)
  timeout = timeout or 0
  while true do
    lr.LrTasks.yield()
    local request, failure = tavo_ai.get_next_request(timeout)
    if failure then
      log.error("error getting next request: " .. tostring(failure))
      if timeout > 0 then lr.LrTasks.sleep(timeout) end
    elseif request == nil then
      log.debug("no request received")
      return true
    else
      log.trace("received request: " .. utils.dump(request))
      if request.type == "Die" then
        log.info("Received 'Die' request, stopping processing")
        globals.RUNNING = false
        return false
      elseif request.type == "Cancel" then
        log.info("Received 'Cancel' request, stopping current processing")
        return false
      end
      local result, err = process_request(request)
      tavo_ai.send_response(request.id, request.type, result, err)
    end
  end
end

process_request = function(request)
  if STATE.current_task then
    log.error("Request '" .. tostring(request.type) .. "' rejected - already processing: " ..
              STATE.current_task)
    return Err("Another request (" .. STATE.current_task .. ") is already being processed.")
  end
  local handler = HANDLERS[request.type]
  if not handler then
    log.error("No handler for message type: " .. tostring(request.type))
    return Err("No handler for message type: " .. tostring(request.type))
  end
  STATE.current_task = request.type
  STATE.progress = 0
  -- A handler that breaks still ends the request: left set, the busy mark would refuse
  -- every later request.
  local ok, result, err = lr.LrTasks.pcall(handler, request.data)
  STATE.current_task = nil
  STATE.progress = nil
  if not ok then
    log.error("Request '" .. tostring(request.type) .. "' failed: " .. tostring(result))
    return Err(tostring(result))
  end
  return result, err
end
M.process_request = process_request

HANDLERS.Echo = function(data)
  if data == nil or data.message == nil then return Err("No message provided") end
  log.info("Echoing message: " .. tostring(data.message))
  return Ok({ message = data.message })
end

HANDLERS.ShowMessageDialog = function(data)
  log.info("displaying message dialog")
  if data == nil or data.message == nil then
    log.error("No message provided for dialog")
    return Err("No message provided for dialog")
  end
  lr.LrDialogs.message(data.message, data.info, data.style)
  return Ok(nil)
end

local function present_snapshot_hint()
  lr.LrTasks.startAsyncTask(function()
    lr.LrFunctionContext.callWithContext("snapshot_hint_dialog", function(context)
      local f = lr.LrView.osFactory()
      local props = lr.LrBinding.makePropertyTable(context)
      props.doNotShowAgain = false
      local shown
      local contents = f:column {
        bind_to_object = props,
        spacing = f:dialog_spacing(),
        margin = 24,
        f:picture {
          value = lr._PLUGIN:resourceId("snapshots.png"),
          width = 500,
          height = 336,
        },
        f:static_text {
          title = "Toggle between the TavoCore  AI Presets you applied using the Snapshots " ..
                  "panel on the left side of the Develop module.",
          width = 500,
          height_in_lines = 2,
          wrap = true,
          alignment = "left",
          font = { name = "<system>", size = 16 },
        },
        f:row {
          f:checkbox {
            title = "Don't show this again",
            value = lr.LrView.bind("doNotShowAgain"),
            fill_horizontal = 1,
          },
          f:push_button {
            title = "OK",
            width_in_chars = 8,
            action = function()
              local ticked = false
              pcall(function() ticked = props.doNotShowAgain == true end)
              pcall(function()
                if ticked then
                  lr.LrPrefs.prefsForPlugin()[utils.SNAPSHOT_HINT_DO_NOT_SHOW_KEY] = true
                end
              end)
              pcall(function() shown.close() end)
            end,
          },
        },
      }
      lr.LrDialogs.presentFloatingDialog(lr._PLUGIN, {
        title = "Switching between TavoCore  AI Presets",
        contents = contents,
        blockTask = false,
        onShow = function(t) shown = t end,
      })
    end)
  end, "snapshot_hint_dialog")
end

HANDLERS.ShowSnapshotHintDialog = function(data)
  local prefs = lr.LrPrefs.prefsForPlugin()
  local preference = prefs[utils.SNAPSHOT_HINT_DO_NOT_SHOW_KEY]
  log.info("Snapshot hint dialog: current preference = " .. tostring(preference))
  if data and data.force then
    log.info("Snapshot hint dialog forced to show")
    prefs[utils.SNAPSHOT_HINT_DO_NOT_SHOW_KEY] = nil
  elseif preference then
    log.info("Snapshot hint dialog suppressed by user preference")
    return Ok({ do_not_show_again = true })
  end
  present_snapshot_hint()
  return Ok({ do_not_show_again = false })
end

-- The loop both long requests share: `each(item, i)` changes one photo; between photos
-- the user's cancel and the engine's requests are looked at.
local function run_items(job)
  local items = job.items
  local n = #items
  local status = ResultStatus.Completed
  lr.LrFunctionContext.callWithContext(job.context, function(context)
    local scope = lr.LrDialogs.showModalProgressDialog({
      title = job.title,
      caption = job.caption,
      cannotCancel = false,
      functionContext = context,
    })
    if lr.LrApplicationView.getCurrentModuleName() ~= "develop" then
      lr.LrApplicationView.switchToModule("develop")
      log.info("Switched to develop module")
    end
    if not M.process_events(0) then
      log.info(job.name .. " was cancelled before starting")
      scope:done()
      status = ResultStatus.Cancelled
      return
    end
    local catalog = lr.LrApplication.activeCatalog()
    catalog:withWriteAccessDo(job.transaction, function()
      for i, item in ipairs(items) do
        scope:setPortionComplete(i - 1, n)
        scope:setCaption(string.format(job.item_caption, i, n))
        job.each(catalog, item, i)
        STATE.progress = i / n * 100
        if scope:isCanceled() then
          log.info(job.name .. " was cancelled by user")
          status = ResultStatus.Cancelled
          break
        end
        if not M.process_events(0) then
          log.info(job.name .. " was cancelled via request")
          status = ResultStatus.Cancelled
          break
        end
      end
    end)
    scope:setPortionComplete(n, n)
    scope:setCaption(job.done_caption)
    scope:done()
  end)
  return status
end

HANDLERS.ApplyImageSnapshots = function(data)
  data = data or {}
  local items = data.items or {}
  log.info("Applying snapshots to " .. #items .. " images")
  local errors = {}
  local multiple = false
  local status = run_items({
    name = "ApplyImageSnapshots",
    items = items,
    context = "apply_snapshots",
    title = "Applying TavoCore  Pre-Edits",
    caption = "Applying TavoCore  Pre-Edits...",
    transaction = "Apply Image Snapshots",
    item_caption = "Processing image %d of %d",
    done_caption = "Completed applying snapshots",
    each = function(catalog, item)
      local uuid, name = item.image_uuid, item.snapshot_name
      local photo = catalog:findPhotoByUuid(uuid)
      if not photo then
        log.error("Photo with UUID " .. tostring(uuid) .. " not found in catalog")
        errors[tostring(uuid)] = "Photo not found in catalog"
        return
      end
      log.debug("Found photo with UUID: " .. tostring(uuid))
      local snapshots = photo:getDevelopSnapshots()
      local ours = 0
      local match
      for _, s in ipairs(snapshots) do
        if contains(s.name, SNAPSHOT_MARKER) then ours = ours + 1 end
        if match == nil and s.name == name then match = s end
      end
      if ours > 1 then multiple = true end
      if match then
        log.debug("Applying '" .. tostring(name) .. "' to photo " .. tostring(uuid))
        photo:applyDevelopSnapshot(match.snapshotID)
      else
        log.error("No snapshot matching '" .. tostring(name) .. "' found for photo " ..
                  tostring(uuid))
        errors[tostring(uuid)] = "No snapshot matching '" .. tostring(name) .. "' found"
      end
    end,
  })
  log.info("Completed applying snapshots. Errors occurred for " .. utils.table_length(errors) ..
           " images.")
  local hint = false
  if multiple then
    local result, err = HANDLERS.ShowSnapshotHintDialog({ force = data.force_snapshot_hint })
    if err then
      log.error("Error showing snapshot hint dialog: " .. tostring(err))
    else
      hint = result.data.do_not_show_again
    end
  else
    log.info("Skipping snapshot hint dialog - no images have multiple TavoCore  snapshots")
  end
  return Ok({ errors = errors, hint_do_not_show_again = hint }, status)
end

HANDLERS.GetDevelopSettings = function(data)
  if data == nil or data.image_uuid == nil then return Err("No image_uuid provided") end
  local uuid = data.image_uuid
  log.info("Getting develop settings for image: " .. tostring(uuid))
  local photo = lr.LrApplication.activeCatalog():findPhotoByUuid(uuid)
  if not photo then
    log.error("Photo with UUID " .. tostring(uuid) .. " not found in catalog")
    return Err("Photo not found in catalog")
  end
  local settings = photo:getDevelopSettings()
  log.info("Got develop settings with " .. utils.table_length(settings) .. " keys")
  return Ok({ settings = settings })
end

HANDLERS.Reship = function(data)
  data = data or {}
  local items = data.items or {}
  log.info("Reshipping " .. #items .. " items (file/snapshot combinations)")
  local errors = {}
  local status = run_items({
    name = "Reship",
    items = items,
    context = "reship",
    title = "Reshipping TavoCore  Edits",
    caption = "Applying develop settings...",
    transaction = "Reship Develop Settings",
    item_caption = "Processing item %d of %d",
    done_caption = "Completed reshipping settings",
    each = function(catalog, item)
      local path, name = item.file_path, item.snapshot_name
      local photo = catalog:findPhotoByPath(path)
      if not photo then
        log.error("Photo not found at path: " .. tostring(path))
        errors[tostring(path) .. ":" .. tostring(name)] = "Photo not found in catalog"
        return
      end
      log.debug("Found photo at path: " .. path)
      log.debug("Applying develop settings to " .. path .. " with snapshot name '" ..
                tostring(name) .. "':")
      local ok, text = pcall(json.encode, item.settings)
      log.debug("Settings: " .. (ok and text or tostring(item.settings)))
      photo:applyDevelopSettings(item.settings, name)
      if photo:createDevelopSnapshot(name, true) then
        log.debug("Created/updated snapshot '" .. tostring(name) .. "' for " .. path)
      else
        log.warn("Snapshot '" .. tostring(name) .. "' may already exist for " .. path)
      end
    end,
  })
  log.info("Completed reshipping. Errors occurred for " .. utils.table_length(errors) ..
           " items.")
  return Ok({ errors = errors }, status)
end

M.HANDLERS = HANDLERS

return M
