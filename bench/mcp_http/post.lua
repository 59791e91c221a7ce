-- One execute_query call per request on the read connection "bench" (or the body in
-- VD_MCP_BODY, when run.sh measures another request).
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = os.getenv("VD_MCP_BODY") or ('{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_query",'
  .. '"arguments":{"connection_id":"bench","sql":"SELECT 1"}}}')
