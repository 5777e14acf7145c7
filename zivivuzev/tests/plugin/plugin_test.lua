-- The plug-in's behaviour under Lua 5.1, with a scripted engine in place of the network.
--   lua5.1 plugin_test.lua <folder with a test Info.lua> <folder with the compiled modules>

local info_dir, module_dir = arg[1], arg[2]
package.path = info_dir .. "/?.lua;" .. module_dir .. "/?.lua;" .. package.path

local lr = require 'lightroom'
local json = require 'json'
local utils = require 'utils'
local globals = require 'globals'
local handlers = require 'handlers'
local TEST = lr.TEST

-- The scripted engine ------------------------------------------------------------------

local engine = {}

local function reset()
  engine = { polls = {}, replies = {}, responses = {}, logs = {}, posts = {} }
  TEST.calls, TEST.progress_scopes, TEST.floating_dialogs, TEST.modal_dialogs = {}, {}, {}, {}
  TEST.transactions, TEST.task_errors = {}, {}
  TEST.prefs = {}
  TEST.module = "library"
  TEST.modal_answer = "ok"
  TEST.progress_canceled = function() return false end
  TEST.catalog = nil
  globals.STATE.current_task, globals.STATE.progress = nil, nil
  globals.RUNNING = true
end

-- Each poll takes the next scripted reply: a request table, "null", or
-- { http_status = n } / { network = true } / { raw = text }.
TEST.http_post = function(url, body, headers, method, timeout)
  local post = { url = url, body = body, headers = headers, method = method, timeout = timeout }
  engine.posts[#engine.posts + 1] = post
  local path = url:sub(#utils.BASE_URL + 1)
  if path == "/log" then
    engine.logs[#engine.logs + 1] = json.decode(body)
    return "", { status = 200 }
  elseif path == "/message" then
    engine.responses[#engine.responses + 1] = { text = body, value = json.decode(body) }
    return "", { status = 200 }
  end
  engine.polls[#engine.polls + 1] = { path = path, text = body, value = json.decode(body) }
  local reply = table.remove(engine.replies, 1)
  if reply == nil or reply == "null" then return "null", { status = 200 } end
  if reply.http_status then return "oops", { status = reply.http_status } end
  if reply.network then
    return nil, { error = { errorCode = "cannotConnectToHost", name = "Could not connect",
                            nativeCode = -1004 } }
  end
  if reply.raw then return reply.raw, { status = 200 } end
  return json.encode(reply), { status = 200 }
end

local function script(...)
  engine.replies = { ... }
end

-- Runs process_events(timeout) in a task until it returns.
local function poll(timeout)
  local result
  lr.LrTasks.startAsyncTask(function() result = handlers.process_events(timeout) end, "test")
  assert(TEST.run_tasks(30), "tasks did not finish")
  assert(#TEST.task_errors == 0, table.concat(TEST.task_errors, "; "))
  return result
end

local function logged(level, pattern)
  for _, l in ipairs(engine.logs) do
    if l.level == level and l.message:find(pattern, 1, true) then return true end
  end
  return false
end

local function catalog_fixture()
  local catalog = TEST.new_catalog("/cat/Wedding.lrcat")
  catalog:add_photo({ uuid = "u1", path = "/shoot/a.cr2",
                      snapshots = { "Warm (via TavoCore )", "Cool (via TavoCore )" } })
  catalog:add_photo({ uuid = "u2", path = "/shoot/b.cr2", snapshots = { "Warm (via TavoCore )" } })
  catalog:add_photo({ uuid = "u3", path = "/shoot/c.cr2", snapshots = {} })
  TEST.catalog = catalog
  return catalog
end

local function applied(what)
  local out = {}
  for _, c in ipairs(TEST.calls) do
    if c.what == what then out[#out + 1] = c.photo .. "=" .. c.name end
  end
  return table.concat(out, ",")
end

-- A tiny test runner -----------------------------------------------------------------------

local failures, count = 0, 0
local function eq(actual, expected, what)
  if actual ~= expected then
    error((what or "value") .. ": expected " .. tostring(expected) .. ", got " ..
          tostring(actual), 2)
  end
end
local function test(name, f)
  count = count + 1
  reset()
  local ok, err = pcall(f)
  if not ok then
    failures = failures + 1
    print("FAIL " .. name .. ": " .. tostring(err))
  else
    print("ok   " .. name)
  end
end

-- Tests -----------------------------------------------------------------------------------

test("json writes sequences and empty tables as arrays, %.14g numbers, no nil keys", function()
  eq(json.encode({}), "[]")
  eq(json.encode({ 1, 2, "x" }), '[1,2,"x"]')
  eq(json.encode({ a = nil, b = 0.1 + 0.2 }), '{"b":0.3}')
  eq(json.encode(1 / 3), "0.33333333333333")
  eq(json.encode("q\"\\\n\1"), '"q\\"\\\\\\n\\u0001"')
  eq(pcall(json.encode, { 1, nil, 3 }), false, "sparse array")
  eq(pcall(json.encode, { 1, x = 2 }), false, "mixed keys")
  eq(pcall(json.encode, 0 / 0), false, "NaN")
end)

test("json reads null as nil and reports the place of a failure", function()
  local t = json.decode(' {"a":[1,2.5e1,{"b":null}],"s":"\\u00e9\\ud83d\\ude00","t":true} ')
  eq(t.a[2], 25)
  eq(t.a[3].b, nil)
  eq(t.s, "\195\169\240\159\152\128")
  eq(t.t, true)
  eq(json.decode("null"), nil)
  local cases = {
    { '{"a":}', "unexpected character '}' at line 1 col 6" },
    { '[1,\n2 x]', "expected ']' or ',' at line 2 col 3" },
    { '"open', "expected closing quote for string at line 1 col 1" },
    { '{"a":1} x', "trailing garbage at line 1 col 9" },
    { '[01x]', "invalid number '01x' at line 1 col 2" },
  }
  for _, c in ipairs(cases) do
    local ok, err = pcall(json.decode, c[1])
    eq(ok, false, c[1])
    eq(err, c[2], c[1])
  end
end)

test("dump renders nested tables and stops at a table being rendered", function()
  eq(utils.dump({ 5 }), "{ [1] = 5, }")
  eq(utils.dump({ k = { 1 } }), '{ ["k"] = { [1] = 1, }, }')
  local loop = {}
  loop.self = loop
  assert(utils.dump(loop):find('%["self"%] = table: '), utils.dump(loop))
  eq(utils.dump("x"), "x")
  eq(utils.table_length({ 1, 2, a = 3 }), 3)
end)

test("an idle poll reports the state without task or progress and an empty catalog", function()
  script("null")
  eq(poll(5), true)
  eq(#engine.polls, 1)
  local p = engine.polls[1]
  eq(p.path, "/heartbeat?timeout=5")
  eq(p.value.current_catalog, "")
  eq(p.value.hash, "0123456789abcdef0123456789abcdef")
  eq(p.value.module, "library")
  eq(p.value.lr_version, TEST.lr_version)
  eq(p.value.timestamp, tonumber(string.format("%.14g", globals.START_TIME)))
  eq(p.value.current_task, nil)
  eq(p.value.progress, nil)
  assert(not p.text:find("current_task"), p.text)
  local post
  for _, candidate in ipairs(engine.posts) do
    if candidate.url:find("/heartbeat", 1, true) then post = candidate end
  end
  eq(post.url, "http://127.0.0.1:9/zivivuzev/heartbeat?timeout=5")
  eq(post.method, "POST")
  eq(post.timeout, 15)
  eq(post.headers[1].field, "Content-Type")
  eq(post.headers[1].value, "application/json")
  assert(logged("debug", "no request received"))
  -- Log records: one a call, UTC time first, a short time-out.
  local first = engine.logs[1]
  assert(first.message:find("^%d%d%d%d%-%d%d%-%d%dT%d%d:%d%d:%d%dZ: "), first.message)
  for _, post in ipairs(engine.posts) do
    if post.url:find("/log$") then eq(post.timeout, 1) end
  end
  catalog_fixture()
  script("null")
  poll(0)
  eq(engine.polls[2].value.current_catalog, "/cat/Wedding.lrcat")
  eq(engine.polls[2].path, "/heartbeat?timeout=0")
end)

test("requests are answered with their id and type, failures with an error", function()
  script({ id = "e1", type = "Echo", data = { message = "hi" } },
         { id = "e2", type = "Echo", data = {} },
         { id = "b1", type = "Bogus", data = {} },
         { id = "d1", type = "ShowMessageDialog", data = { message = "M", info = "I",
                                                           style = "critical" } },
         { id = "d2", type = "ShowMessageDialog" },
         { id = "g1", type = "GetDevelopSettings", data = {} },
         "null")
  eq(poll(0), true)
  local r = engine.responses
  eq(#r, 6)
  eq(r[1].value.id, "e1")
  eq(r[1].value.type, "Echo")
  eq(r[1].value.status, "completed")
  eq(r[1].value.data.message, "hi")
  eq(r[1].value.error, nil)
  eq(r[2].value.error, "No message provided")
  eq(r[2].value.status, nil)
  eq(r[3].value.error, "No handler for message type: Bogus")
  eq(r[4].value.status, "completed")
  eq(r[4].value.data, nil)
  eq(r[5].value.error, "No message provided for dialog")
  eq(r[6].value.error, "No image_uuid provided")
  local shown
  for _, c in ipairs(TEST.calls) do
    if c.what == "message" then shown = c end
  end
  eq(shown.message, "M")
  eq(shown.info, "I")
  eq(shown.style, "critical")
  eq(globals.STATE.current_task, nil)
end)

test("develop settings of a photo, or the failure for an unknown one", function()
  local catalog = catalog_fixture()
  catalog.photos[1].settings = { Exposure2012 = 0.5, WhiteBalance = "Custom" }
  script({ id = "g1", type = "GetDevelopSettings", data = { image_uuid = "u1" } },
         { id = "g2", type = "GetDevelopSettings", data = { image_uuid = "nope" } }, "null")
  poll(0)
  eq(engine.responses[1].value.data.settings.Exposure2012, 0.5)
  eq(engine.responses[1].value.data.settings.WhiteBalance, "Custom")
  eq(engine.responses[2].value.error, "Photo not found in catalog")
  assert(logged("info", "Got develop settings with 2 keys"))
  assert(logged("error", "Photo with UUID nope not found in catalog"))
end)

test("snapshots applied to every found photo answer no errors as an empty array", function()
  catalog_fixture()
  script({ id = "a1", type = "ApplyImageSnapshots",
           data = { items = { { image_uuid = "u2", snapshot_name = "Warm (via TavoCore )" } },
                    force_snapshot_hint = false } },
         "null", "null", "null")
  poll(0)
  local r = engine.responses[1]
  eq(r.value.status, "completed")
  assert(r.text:find('"errors":%[%]'), r.text)
  eq(r.value.data.hint_do_not_show_again, false)
  eq(applied("applyDevelopSnapshot"), "u2=Warm (via TavoCore )")
  eq(TEST.transactions[1], "Apply Image Snapshots")
  eq(TEST.module, "develop")
  local scope = TEST.progress_scopes[1]
  eq(scope.args.title, "Applying TavoCore  Pre-Edits")
  eq(scope.args.caption, "Applying TavoCore  Pre-Edits...")
  eq(scope.args.cannotCancel, false)
  eq(scope.captions[1], "Processing image 1 of 1")
  eq(scope.captions[#scope.captions], "Completed applying snapshots")
  eq(scope.finished, true)
  assert(logged("info", "Skipping snapshot hint dialog - no images have multiple TavoCore  snapshots"))
end)

test("missing photos and snapshots are listed by image and the run goes on", function()
  catalog_fixture()
  script({ id = "a1", type = "ApplyImageSnapshots",
           data = { items = { { image_uuid = "zz", snapshot_name = "Warm (via TavoCore )" },
                              { image_uuid = "u3", snapshot_name = "Warm (via TavoCore )" },
                              { image_uuid = "u2", snapshot_name = "Warm (via TavoCore )" } } } },
         "null", "null", "null", "null", "null")
  poll(0)
  local data = engine.responses[1].value.data
  eq(data.errors.zz, "Photo not found in catalog")
  eq(data.errors.u3, "No snapshot matching 'Warm (via TavoCore )' found")
  eq(utils.table_length(data.errors), 2)
  eq(applied("applyDevelopSnapshot"), "u2=Warm (via TavoCore )")
  assert(logged("info", "Completed applying snapshots. Errors occurred for 2 images."))
end)

test("a request arriving during an apply is refused and the apply goes on", function()
  catalog_fixture()
  script({ id = "a1", type = "ApplyImageSnapshots",
           data = { items = { { image_uuid = "u2", snapshot_name = "Warm (via TavoCore )" },
                              { image_uuid = "u1", snapshot_name = "Cool (via TavoCore )" } },
                    force_snapshot_hint = false } },
         "null",
         { id = "e1", type = "Echo", data = { message = "later" } }, "null",
         "null", "null")
  poll(0)
  eq(engine.responses[1].value.id, "e1")
  eq(engine.responses[1].value.error,
     "Another request (ApplyImageSnapshots) is already being processed.")
  eq(engine.responses[2].value.id, "a1")
  eq(engine.responses[2].value.status, "completed")
  eq(applied("applyDevelopSnapshot"), "u2=Warm (via TavoCore ),u1=Cool (via TavoCore )")
  -- Polls during the run report the task and its progress.
  local inner = engine.polls[3].value
  eq(inner.current_task, "ApplyImageSnapshots")
  eq(inner.progress, 50)
  assert(logged("error", "Request 'Echo' rejected - already processing: ApplyImageSnapshots"))
end)

test("Cancel stops an apply after the current image and keeps the errors so far", function()
  catalog_fixture()
  script({ id = "a1", type = "ApplyImageSnapshots",
           data = { items = { { image_uuid = "zz", snapshot_name = "Warm (via TavoCore )" },
                              { image_uuid = "u2", snapshot_name = "Warm (via TavoCore )" },
                              { image_uuid = "u1", snapshot_name = "Warm (via TavoCore )" } } } },
         "null", "null", { id = "c1", type = "Cancel" }, "null")
  poll(0)
  eq(#engine.responses, 1)
  local r = engine.responses[1].value
  eq(r.status, "cancelled")
  eq(r.data.errors.zz, "Photo not found in catalog")
  eq(applied("applyDevelopSnapshot"), "u2=Warm (via TavoCore )")
  assert(logged("info", "ApplyImageSnapshots was cancelled via request"))
  eq(globals.STATE.current_task, nil)
end)

test("Cancel before the first image changes nothing; the user's cancel stops too", function()
  catalog_fixture()
  script({ id = "a1", type = "ApplyImageSnapshots",
           data = { items = { { image_uuid = "u2", snapshot_name = "Warm (via TavoCore )" } } } },
         { id = "c1", type = "Cancel" }, "null")
  poll(0)
  eq(engine.responses[1].value.status, "cancelled")
  eq(applied("applyDevelopSnapshot"), "")
  eq(#TEST.transactions, 0)
  assert(logged("info", "ApplyImageSnapshots was cancelled before starting"))

  reset()
  catalog_fixture()
  TEST.progress_canceled = function(scope) return #scope.portions >= 1 end
  script({ id = "r1", type = "Reship",
           data = { items = { { file_path = "/shoot/a.cr2", snapshot_name = "S", settings = {} },
                              { file_path = "/shoot/b.cr2", snapshot_name = "S", settings = {} } } } },
         "null", "null")
  poll(0)
  eq(engine.responses[1].value.status, "cancelled")
  eq(applied("createDevelopSnapshot"), "u1=S")
  assert(logged("info", "Reship was cancelled by user"))
end)

test("Die stops the start-up task; Force Start polls again", function()
  script("null", { id = "x", type = "Die" })
  dofile(module_dir .. "/InitPlugin.lua")
  assert(TEST.run_tasks(30), "the start-up task did not end")
  eq(globals.RUNNING, false)
  eq(#engine.polls, 2)
  assert(logged("info", "Starting TavoCore  plugin"))
  assert(logged("info", "Received 'Die' request, stopping processing"))
  script({ id = "y", type = "Die" })
  dofile(module_dir .. "/InitPlugin.lua")
  assert(TEST.run_tasks(30))
  eq(#engine.polls, 3)
end)

test("a failed poll is logged and retried after the timeout", function()
  script({ http_status = 500 }, { network = true }, { raw = "{not json" }, "null")
  local started = os.time()
  eq(poll(1), true)
  eq(#engine.polls, 4)
  assert(os.time() - started >= 2, "retries wait the timeout")
  assert(logged("error", "HTTP error: status 500"))
  assert(logged("error", "Network error: Could not connect (cannotConnectToHost) [native code: -1004]"))
  assert(logged("error", "error getting next request: sending heartbeat failed"))
  assert(logged("error", "error getting next request: expected string for key at line 1 col 2"))
  assert(logged("error", "Error getting next request - req: {"))
end)

test("reship writes settings and a snapshot; unknown paths are keyed path:snapshot", function()
  local catalog = catalog_fixture()
  catalog.photos[2].refuse_snapshots = true
  script({ id = "r1", type = "Reship",
           data = { items = {
             { file_path = "/shoot/a.cr2", snapshot_name = "TavoCore  Soft", settings = { Exposure2012 = 1.25 } },
             { file_path = "/gone/x.cr2", snapshot_name = "TavoCore  Soft", settings = {} },
             { file_path = "/shoot/b.cr2", snapshot_name = "TavoCore  Soft", settings = { Contrast2012 = 10 } } } } },
         "null", "null", "null", "null")
  poll(0)
  local r = engine.responses[1]
  eq(r.value.status, "completed")
  eq(r.value.data.errors["/gone/x.cr2:TavoCore  Soft"], "Photo not found in catalog")
  eq(utils.table_length(r.value.data.errors), 1)
  eq(catalog.photos[1].settings.Exposure2012, 1.25)
  eq(catalog.photos[2].settings.Contrast2012, 10)
  eq(catalog.photos[1].snapshots[3].name, "TavoCore  Soft")
  eq(TEST.transactions[1], "Reship Develop Settings")
  eq(TEST.progress_scopes[1].args.title, "Reshipping TavoCore  Edits")
  assert(logged("warn", "Snapshot 'TavoCore  Soft' may already exist for /shoot/b.cr2"))
  assert(logged("debug", "Settings: {\"Exposure2012\":1.25}"))
  assert(logged("info", "Completed reshipping. Errors occurred for 1 items."))
end)

test("photos with two of the system's snapshots bring up the hint unless turned off", function()
  catalog_fixture()
  local apply = { id = "a1", type = "ApplyImageSnapshots",
                  data = { items = { { image_uuid = "u1", snapshot_name = "Warm (via TavoCore )" } },
                           force_snapshot_hint = false } }
  script(apply, "null", "null", "null")
  poll(0)
  eq(engine.responses[1].value.data.hint_do_not_show_again, false)
  eq(#TEST.floating_dialogs, 1)
  local dialog = TEST.floating_dialogs[1]
  eq(dialog.args.title, "Switching between TavoCore  AI Presets")
  eq(dialog.args.blockTask, false)
  -- The user ticks "Don't show this again" and presses OK.
  local contents = dialog.args.contents
  contents.bind_to_object.doNotShowAgain = true
  local row = contents[3]
  eq(row[1].title, "Don't show this again")
  eq(row[2].title, "OK")
  row[2].action()
  eq(dialog.closed, true)
  eq(TEST.prefs.snapshot_hint_do_not_show_again, true)
  eq(contents[1].value, "./snapshots.png")

  -- Turned off: suppressed and reported so.
  engine.responses = {}
  script(apply, "null", "null", "null")
  poll(0)
  eq(engine.responses[1].value.data.hint_do_not_show_again, true)
  eq(#TEST.floating_dialogs, 1)

  -- Forced: shown again and the preference cleared.
  engine.responses = {}
  apply.data.force_snapshot_hint = true
  script(apply, "null", "null", "null")
  poll(0)
  eq(engine.responses[1].value.data.hint_do_not_show_again, false)
  eq(#TEST.floating_dialogs, 2)
  eq(TEST.prefs.snapshot_hint_do_not_show_again, nil)
end)

test("Sync Snapshots applies the chosen snapshot to the selected photos", function()
  local catalog = catalog_fixture()
  local function run()
    dofile(module_dir .. "/SyncSnapshots.lua")
    assert(TEST.run_tasks(30))
    assert(#TEST.task_errors == 0, table.concat(TEST.task_errors, "; "))
  end
  local function last_message()
    local m
    for _, c in ipairs(TEST.calls) do
      if c.what == "message" then m = c end
    end
    return m
  end
  run()
  eq(last_message().message, "No active photo selected.")
  eq(last_message().style, "warning")

  catalog.target_photo = catalog.photos[3]
  run()
  eq(last_message().message, "No TavoCore  snapshots found on the active photo.")

  catalog.target_photo = catalog.photos[1]
  catalog.target_photos = { catalog.photos[1] }
  run()
  eq(last_message().message, "Please select multiple photos before using Sync Snapshots.")
  eq(last_message().style, "info")
  eq(applied("applyDevelopSnapshot"), "")

  catalog.target_photos = { catalog.photos[1], catalog.photos[2], catalog.photos[3] }
  TEST.modal_answer = "cancel"
  run()
  eq(applied("applyDevelopSnapshot"), "")
  assert(logged("info", "Sync Snapshots: cancelled by user"))

  -- The menu lists the names sorted regardless of case; the user takes "Warm".
  TEST.modal_answer = function(args)
    local menu = args.contents[2]
    eq(menu.items[1].title, "Cool (via TavoCore )")
    eq(menu.items[2].value, "Warm (via TavoCore )")
    eq(args.actionVerb, "Apply")
    args.contents.bind_to_object.snapshot = "Warm (via TavoCore )"
    return "ok"
  end
  run()
  eq(applied("applyDevelopSnapshot"), "u1=Warm (via TavoCore ),u2=Warm (via TavoCore )")
  eq(last_message().message,
     "Applied 'Warm (via TavoCore )' to 2 of 3 images. 1 images did not have this snapshot.")
  eq(TEST.transactions[#TEST.transactions], "Sync Snapshots")
end)

test("About names the plug-in", function()
  dofile(module_dir .. "/About.lua")
  eq(TEST.calls[#TEST.calls].message, "TavoCore  Lightroom Plugin")
end)

print(string.format("%d tests, %d failed", count, failures))
os.exit(failures == 0 and 0 or 1)
