-- One execute_query call per request on the read connection "bench"; every answer must be a
-- 200 holding the one row of SELECT 1, and done() prints how many were not.
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_query",'
  .. '"arguments":{"connection_id":"bench","sql":"SELECT 1"}}}'

-- the rows member of the tool's text, as it stands escaped in the answer
local row = '\\"rows\\": [\\n    {\\n      \\"?column?\\": 1\\n    }\\n  ],'
local threads = {}

function setup(thread)
  table.insert(threads, thread)
end

function init(args)
  missing = 0
end

function response(status, headers, body)
  if status ~= 200 or not body:find(row, 1, true) or body:find('"isError"', 1, true) then
    missing = missing + 1
  end
end

function done(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do
    total = total + thread:get("missing")
  end
  io.write(string.format("answers without their row: %d\n", total))
end
