-- One execute_query call per request on the read connection "bench".
wrk.method = "POST"
wrk.headers["Content-Type"] = "application/json"
wrk.body = '{"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"execute_query",'
  .. '"arguments":{"connection_id":"bench","sql":"SELECT 1"}}}'
