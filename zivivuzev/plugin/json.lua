-- JSON for the plug-in's traffic with the engine, in plain Lua 5.1 (version 0.1.2 of the
-- plug-in's encoder and decoder).
--
-- What the engine relies on: a table whose keys are 1..n, and an empty table, are
-- written as arrays (so "no errors" is `[]`); other tables as objects with string keys;
-- a key whose value is nil is absent; numbers are written with "%.14g"; JSON null reads
-- back as nil. A decoding failure reads "<what> at line <l> col <c>".

local json = { _version = "0.1.2" }

local format, byte, char, sub, find = string.format, string.byte, string.char, string.sub,
  string.find
local concat = table.concat

-- Writing -------------------------------------------------------------------------------

local short_escapes = {
  ['"'] = '\\"', ["\\"] = "\\\\", ["\b"] = "\\b", ["\f"] = "\\f",
  ["\n"] = "\\n", ["\r"] = "\\r", ["\t"] = "\\t",
}

local function write_string(s)
  return '"' .. s:gsub('[%z\1-\31"\\]', function(c)
    return short_escapes[c] or format("\\u%04x", byte(c))
  end) .. '"'
end

local write_value

local function is_array(t)
  if next(t) == nil then return true end
  if rawget(t, 1) == nil then return false end
  local count = 0
  for k in pairs(t) do
    if type(k) ~= "number" then error("invalid table: mixed or invalid key types") end
    count = count + 1
  end
  if count ~= #t then error("invalid table: sparse array") end
  return true
end

local function write_table(t, open)
  if open[t] then error("circular reference") end
  open[t] = true
  local parts = {}
  local out
  if is_array(t) then
    for i = 1, #t do parts[i] = write_value(t[i], open) end
    out = "[" .. concat(parts, ",") .. "]"
  else
    for k, v in pairs(t) do
      if type(k) ~= "string" then error("invalid table: mixed or invalid key types") end
      parts[#parts + 1] = write_string(k) .. ":" .. write_value(v, open)
    end
    out = "{" .. concat(parts, ",") .. "}"
  end
  open[t] = nil
  return out
end

write_value = function(v, open)
  local kind = type(v)
  if kind == "nil" then
    return "null"
  elseif kind == "boolean" then
    return v and "true" or "false"
  elseif kind == "number" then
    if v ~= v or v == math.huge or v == -math.huge then
      error("unexpected number value '" .. tostring(v) .. "'")
    end
    return format("%.14g", v)
  elseif kind == "string" then
    return write_string(v)
  elseif kind == "table" then
    return write_table(v, open)
  end
  error("unexpected type '" .. kind .. "'")
end

function json.encode(value)
  return write_value(value, {})
end

-- Reading -------------------------------------------------------------------------------

local function fail(text, pos, what)
  local line, col = 1, 1
  for i = 1, pos - 1 do
    if sub(text, i, i) == "\n" then
      line, col = line + 1, 1
    else
      col = col + 1
    end
  end
  error(format("%s at line %d col %d", what, line, col), 0)
end

local function skip_space(text, pos)
  local _, last = find(text, "^[ \t\r\n]*", pos)
  return last + 1
end

local function utf8_of(cp)
  if cp < 0x80 then return char(cp) end
  if cp < 0x800 then
    return char(0xC0 + math.floor(cp / 0x40), 0x80 + cp % 0x40)
  end
  if cp < 0x10000 then
    return char(0xE0 + math.floor(cp / 0x1000), 0x80 + math.floor(cp / 0x40) % 0x40,
                0x80 + cp % 0x40)
  end
  return char(0xF0 + math.floor(cp / 0x40000), 0x80 + math.floor(cp / 0x1000) % 0x40,
              0x80 + math.floor(cp / 0x40) % 0x40, 0x80 + cp % 0x40)
end

local unescape = {
  ['"'] = '"', ["\\"] = "\\", ["/"] = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t",
}

local function read_string(text, pos)
  -- pos is at the opening quote.
  local parts = {}
  local i = pos + 1
  while true do
    local c = sub(text, i, i)
    if c == "" then fail(text, pos, "expected closing quote for string") end
    local b = byte(c)
    if c == '"' then
      return concat(parts), i + 1
    elseif b < 32 then
      fail(text, i, "control character in string")
    elseif c == "\\" then
      local e = sub(text, i + 1, i + 1)
      if e == "u" then
        local hex = sub(text, i + 2, i + 5)
        if not find(hex, "^%x%x%x%x$") then
          fail(text, i, "invalid unicode escape in string")
        end
        local cp = tonumber(hex, 16)
        i = i + 6
        if cp >= 0xD800 and cp <= 0xDBFF then
          local low = sub(text, i, i + 5)
          if find(low, "^\\u[dD][c-fC-F]%x%x$") then
            cp = 0x10000 + (cp - 0xD800) * 0x400 + (tonumber(sub(low, 3), 16) - 0xDC00)
            i = i + 6
          end
        end
        parts[#parts + 1] = utf8_of(cp)
      elseif unescape[e] then
        parts[#parts + 1] = unescape[e]
        i = i + 2
      else
        fail(text, i, "invalid escape char '" .. e .. "' in string")
      end
    else
      local _, last = find(text, '^[^"\\%z\1-\31]+', i)
      parts[#parts + 1] = sub(text, i, last)
      i = last + 1
    end
  end
end

local read_value

local function read_array(text, pos)
  local out, n = {}, 0
  pos = skip_space(text, pos + 1)
  if sub(text, pos, pos) == "]" then return out, pos + 1 end
  while true do
    local v
    v, pos = read_value(text, pos)
    n = n + 1
    out[n] = v
    pos = skip_space(text, pos)
    local c = sub(text, pos, pos)
    if c == "]" then return out, pos + 1 end
    if c ~= "," then fail(text, pos, "expected ']' or ','") end
    pos = skip_space(text, pos + 1)
  end
end

local function read_object(text, pos)
  local out = {}
  pos = skip_space(text, pos + 1)
  if sub(text, pos, pos) == "}" then return out, pos + 1 end
  while true do
    if sub(text, pos, pos) ~= '"' then fail(text, pos, "expected string for key") end
    local key, v
    key, pos = read_string(text, pos)
    pos = skip_space(text, pos)
    if sub(text, pos, pos) ~= ":" then fail(text, pos, "expected ':' after key") end
    v, pos = read_value(text, skip_space(text, pos + 1))
    out[key] = v
    pos = skip_space(text, pos)
    local c = sub(text, pos, pos)
    if c == "}" then return out, pos + 1 end
    if c ~= "," then fail(text, pos, "expected '}' or ','") end
    pos = skip_space(text, pos + 1)
  end
end

local literals = { ["true"] = true, ["false"] = false, null = nil }

read_value = function(text, pos)
  local c = sub(text, pos, pos)
  if c == "{" then return read_object(text, pos) end
  if c == "[" then return read_array(text, pos) end
  if c == '"' then return read_string(text, pos) end
  local _, last = find(text, "^[^ \t\r\n,%]}]+", pos)
  if not last then fail(text, pos, "unexpected character '" .. c .. "'") end
  local word = sub(text, pos, last)
  if find(c, "^[%-%d]") then
    local n = tonumber(word)
    if not n or not find(word, "^%-?%d+%.?%d*[eE]?[%+%-]?%d*$") then
      fail(text, pos, "invalid number '" .. word .. "'")
    end
    return n, last + 1
  end
  if word == "true" or word == "false" or word == "null" then
    return literals[word], last + 1
  end
  fail(text, pos, "unexpected character '" .. c .. "'")
end

function json.decode(text)
  if type(text) ~= "string" then
    error("expected argument of type string, got " .. type(text))
  end
  local value, pos = read_value(text, skip_space(text, 1))
  pos = skip_space(text, pos)
  if pos <= #text then fail(text, pos, "trailing garbage") end
  return value
end

return json
