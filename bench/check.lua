-- wrk script: every request on a connection of its own, every response checked to be the exact
-- redirect expected (status 301 and Location), and one JSON line of figures at the end.
-- The expected Location comes from the environment: BENCH_LOCATION.
local expected = os.getenv("BENCH_LOCATION")
local threads = {}

function setup(thread)
    table.insert(threads, thread)
end

function init(args)
    wrong = 0
    right = 0
    first_wrong = ""
end

function response(status, headers, body)
    local location = headers["Location"] or headers["location"]
    if status == 301 and location == expected then
        right = right + 1
    else
        if wrong == 0 then
            first_wrong = tostring(status) .. " " .. tostring(location)
        end
        wrong = wrong + 1
    end
end

function done(summary, latency, requests)
    local wrong_total, right_total, first = 0, 0, ""
    for _, thread in ipairs(threads) do
        wrong_total = wrong_total + thread:get("wrong")
        right_total = right_total + thread:get("right")
        if first == "" then
            first = thread:get("first_wrong")
        end
    end
    local e = summary.errors
    io.write(string.format(
        'BENCH {"responses": %d, "right": %d, "wrong": %d, "first_wrong": "%s", ' ..
        '"duration_us": %d, "connect_errors": %d, "read_errors": %d, "write_errors": %d, ' ..
        '"status_errors": %d, "timeouts": %d, "p50_us": %d, "p99_us": %d, "max_us": %d}\n',
        summary.requests, right_total, wrong_total, first:gsub('[\\"]', ''),
        summary.duration, e.connect, e.read, e.write, e.status, e.timeout,
        latency:percentile(50), latency:percentile(99), latency.max))
end
