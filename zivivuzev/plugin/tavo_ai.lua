-- The plug-in's client of the engine: the long poll that reports Lightroom's state and
-- fetches the next request, and the post of a request's answer.

local lr = require 'lightroom'
local json = require 'json'
local utils = require 'utils'
local globals = require 'globals'

local log = utils.log
local M = {}

local function current_catalog_path()
  local catalog = lr.LrApplication.activeCatalog()
  if catalog == nil then return "" end
  return catalog:getPath() or ""
end

-- The next request (a table with id, type and data), nil when the engine had none within
-- `timeout` seconds, or nil and a failure text.
function M.get_next_request(timeout)
  local body = {
    timestamp = globals.START_TIME,
    module = lr.LrApplicationView.getCurrentModuleName(),
    hash = utils.HASH,
    lr_version = lr.LrApplication.versionString(),
    current_catalog = current_catalog_path(),
    current_task = globals.STATE.current_task,
    progress = globals.STATE.progress,
  }
  local url = utils.BASE_URL .. "/heartbeat?timeout=" .. tostring(timeout)
  log.trace("sending heartbeat to '" .. url .. "': " .. utils.dump(body))
  local text = json.encode(body)
  local reply, response =
    lr.LrHttp.post(url, text, utils.HEADERS, "POST", utils.REQUEST_TIMEOUT)
  if not utils.check_response(response) then
    log.error("Error getting next request - req: " .. text)
    return nil, "sending heartbeat failed"
  end
  log.trace("  " .. tostring(reply))
  local ok, request = pcall(json.decode, reply or "")
  if not ok then return nil, tostring(request) end
  return request
end

-- Posts the answer to request `id`: the handler's result table (data and status) or its
-- failure text. No retry.
function M.send_response(id, type_name, result, failure)
  local body = { id = id, type = type_name, error = failure }
  if result then
    body.data = result.data
    body.status = result.status
  end
  log.trace("sending response: " .. utils.dump(body))
  local ok, text = pcall(json.encode, body)
  if not ok then
    -- Data the encoder cannot write (a settings table with mixed keys): the engine is
    -- told the request failed rather than left waiting for it.
    text = json.encode({ id = id, type = type_name, error = "Could not encode response: " ..
                                                          tostring(text) })
  end
  local _, response = utils.post("/message", text, utils.REQUEST_TIMEOUT)
  if not utils.check_response(response) then
    log.error("sending response failed")
  end
end

return M
