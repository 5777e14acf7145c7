-- "Sync Snapshots": applies one of the system's snapshots of the active photo to every
-- selected photo that has a snapshot of that name. Local to Lightroom; no engine call.

local lr = require 'lightroom'
local utils = require 'utils'

local log = utils.log
local M = {}

local MARKER = "(via TavoCore )"

local function choose_snapshot(names)
  return lr.LrFunctionContext.callWithContext("sync_snapshots_dialog", function(context)
    local f = lr.LrView.osFactory()
    local props = lr.LrBinding.makePropertyTable(context)
    props.snapshot = names[1]
    local menu = {}
    for i, name in ipairs(names) do menu[i] = { title = name, value = name } end
    local contents = f:column {
      bind_to_object = props,
      spacing = f:dialog_spacing(),
      f:static_text {
        title = "Select a TavoCore  snapshot to apply to all selected images:",
        width = 400,
      },
      f:popup_menu { items = menu, value = lr.LrView.bind("snapshot"), width = 400 },
    }
    local answer = lr.LrDialogs.presentModalDialog({
      title = "Sync Snapshots",
      contents = contents,
      actionVerb = "Apply",
    })
    if answer ~= "ok" then return nil end
    return props.snapshot
  end)
end

function M.run()
  log.info("Sync Snapshots: started")
  local catalog = lr.LrApplication.activeCatalog()
  local active = catalog:getTargetPhoto()
  if not active then
    lr.LrDialogs.message("No active photo selected.", nil, "warning")
    return
  end
  local names = {}
  for _, s in ipairs(active:getDevelopSnapshots()) do
    if type(s.name) == "string" and s.name:find(MARKER, 1, true) then
      names[#names + 1] = s.name
    end
  end
  if #names == 0 then
    lr.LrDialogs.message("No TavoCore  snapshots found on the active photo.", nil, "warning")
    return
  end
  local photos = catalog:getTargetPhotos() or {}
  if #photos <= 1 then
    lr.LrDialogs.message("Please select multiple photos before using Sync Snapshots.", nil,
                         "info")
    return
  end
  table.sort(names, function(a, b) return a:lower() < b:lower() end)
  local chosen = choose_snapshot(names)
  if chosen == nil then
    log.info("Sync Snapshots: cancelled by user")
    return
  end

  local n = #photos
  log.info("Sync Snapshots: applying '" .. chosen .. "' to " .. n .. " photos")
  if lr.LrApplicationView.getCurrentModuleName() ~= "develop" then
    lr.LrApplicationView.switchToModule("develop")
    log.info("Sync Snapshots: switched to Develop module")
  end

  local applied, skipped, cancelled = 0, 0, false
  lr.LrFunctionContext.callWithContext("sync_snapshots_apply", function(context)
    local scope = lr.LrDialogs.showModalProgressDialog({
      title = "Syncing Snapshots",
      caption = "Applying snapshots...",
      cannotCancel = false,
      functionContext = context,
    })
    catalog:withWriteAccessDo("Sync Snapshots", function()
      for i, photo in ipairs(photos) do
        scope:setPortionComplete(i - 1, n)
        scope:setCaption("Processing image " .. i .. " of " .. n)
        local match
        for _, s in ipairs(photo:getDevelopSnapshots()) do
          if s.name == chosen then
            match = s
            break
          end
        end
        if match then
          local ok, err = pcall(photo.applyDevelopSnapshot, photo, match.snapshotID)
          if ok then
            applied = applied + 1
          else
            log.warn("Sync Snapshots: failed to apply snapshot to photo " .. i .. ": " ..
                     tostring(err))
            skipped = skipped + 1
          end
        else
          skipped = skipped + 1
        end
        lr.LrTasks.yield()
        if scope:isCanceled() then
          log.info("Sync Snapshots: cancelled by user during apply")
          cancelled = true
          break
        end
      end
    end)
    scope:setPortionComplete(n, n)
    scope:done()
  end)

  local summary = "Applied '" .. chosen .. "' to " .. applied .. " of " .. n .. " images."
  if skipped > 0 then
    summary = summary .. " " .. skipped .. " images did not have this snapshot."
  end
  if cancelled then summary = summary .. " (Cancelled by user)" end
  log.info("Sync Snapshots: " .. summary)
  lr.LrDialogs.message(summary, nil, "info")
end

return M
