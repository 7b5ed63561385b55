-- wrk script: 2 KB JSON POSTs with the relay's token; prints one machine-readable line.
local text = string.rep("a", 2048 - 80)
wrk.method = "POST"
wrk.body = '{"model":"bench-model","max_tokens":16,"messages":[{"role":"user","content":"' .. text .. '"}]}'
wrk.headers["content-type"] = "application/json"
wrk.headers["authorization"] = "Bearer bench-token"

done = function(summary, latency, requests)
    local e = summary.errors
    io.write(string.format("BENCH rps=%.1f p50_us=%d p99_us=%d requests=%d errors=%d\n",
        summary.requests / (summary.duration / 1e6), latency:percentile(50),
        latency:percentile(99), summary.requests,
        e.connect + e.read + e.write + e.status + e.timeout))
end
