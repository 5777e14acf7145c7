-- Shared helpers of the plug-in: the engine's address and request headers, the clock,
-- log records sent to the engine (the plug-in keeps no log of its own), the check of an
-- HTTP answer, and a readable dump of values for log lines.

local lr = require 'lightroom'
local json = require 'json'
local info = require 'Info'

local utils = {}

utils.BASE_URL = info.BASE_URL
utils.HASH = info.ZIVIVUZEV_HASH

utils.HEADERS = { { field = "Content-Type", value = "application/json" } }

utils.ResultStatus = { Completed = "completed", Cancelled = "cancelled" }

utils.SNAPSHOT_HINT_DO_NOT_SHOW_KEY = "snapshot_hint_do_not_show_again"

-- Seconds an HTTP call to the engine may take. The engine holds a poll open for up to
-- 5 seconds, so the client waits longer than that: a command the engine hands out just
-- as the poll ends must still reach the plug-in. Log records are not worth waiting for.
utils.REQUEST_TIMEOUT = 15
utils.LOG_TIMEOUT = 1

-- POSIX seconds, with a fraction.
function utils.now()
  return lr.LrDate.timeToPosixDate(lr.LrDate.currentTime())
end

-- The SDK's argument order: url, body, headers, method, timeout.
function utils.post(path, body, timeout)
  return lr.LrHttp.post(utils.BASE_URL .. path, body, utils.HEADERS, "POST", timeout)
end

-- A handler's success: its reply data and status ("completed" unless given).
function utils.Ok(data, status)
  return { data = data, status = status or utils.ResultStatus.Completed }
end

-- A handler's failure: no result and the message.
function utils.Err(message)
  return nil, message
end

function utils.table_length(t)
  local n = 0
  for _ in pairs(t) do n = n + 1 end
  return n
end

local function dump(value, open)
  if type(value) ~= "table" or open[value] then return tostring(value) end
  open[value] = true
  local parts = { "{ " }
  for k, v in pairs(value) do
    local key = type(k) == "string" and ('"' .. k .. '"') or tostring(k)
    parts[#parts + 1] = "[" .. key .. "] = " .. dump(v, open) .. ","
  end
  parts[#parts + 1] = " }"
  open[value] = nil
  return table.concat(parts)
end

function utils.dump(value)
  return dump(value, {})
end

local function send_log(level, text)
  local message = os.date("!%Y-%m-%dT%H:%M:%SZ") .. ": " .. tostring(text)
  local ok, body = pcall(json.encode, { level = level, message = message })
  if not ok then return end
  -- The answer is not looked at: a lost record is not worth a retry.
  utils.post("/log", body, utils.LOG_TIMEOUT)
end

utils.log = {}
for _, level in ipairs({ "trace", "debug", "info", "warn", "error" }) do
  utils.log[level] = function(text) send_log(level, text) end
end

-- Whether the headers of an LrHttp answer report success; logs the reason when not.
function utils.check_response(response)
  utils.log.trace("Checking response: " .. utils.dump(response))
  if response == nil then
    utils.log.error("no response info received")
    return false
  end
  if response.error then
    local e = response.error
    local message = string.format("Network error: %s (%s)", tostring(e.name or "Unknown error"),
                                  tostring(e.errorCode or "unknown_code"))
    if e.nativeCode then
      message = message .. string.format(" [native code: %s]", tostring(e.nativeCode))
    end
    utils.log.error(message)
    return false
  end
  if response.status then
    if math.floor(response.status / 100) == 2 then return true end
    utils.log.error(string.format("HTTP error: status %d", response.status))
    return false
  end
  utils.log.error("no status code in response")
  return false
end

return utils
