-- POST /api/session with an empty body, for wrk.
wrk.method = "POST"
