-- wrk script of bench/load-parkinfopay: every request a ParkInfoPay with two
-- payments and new UINs, for the cards card-FIRST_CARD ..
-- card-(FIRST_CARD+CARDS-1) in turn, padded to about 1 KiB (the record size
-- of bench/journal_commit). With RATE set (requests/s over all THREADS of
-- wrk's threads) the requests are paced to that rate; otherwise each
-- connection sends its next request as soon as it has the answer.
local cards = tonumber(os.getenv("CARDS") or "1000")
local first_card = tonumber(os.getenv("FIRST_CARD") or "0")
local rate = tonumber(os.getenv("RATE") or "")
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  refused = 0
end

if rate then
  local ffi = require("ffi")
  ffi.cdef [[
    typedef struct { long tv_sec; long tv_nsec; } pace_timespec;
    int clock_gettime(int clock_id, pace_timespec* ts);
  ]]
  local CLOCK_MONOTONIC = 1
  local ts = ffi.new("pace_timespec")
  local function now_ms()
    ffi.C.clock_gettime(CLOCK_MONOTONIC, ts)
    return tonumber(ts.tv_sec) * 1000 + tonumber(ts.tv_nsec) / 1e6
  end
  -- Each thread hands its connections the slots of its share of the rate,
  -- one per request. A slot that passed while every connection still waited
  -- for an answer is not made up with a burst later: the rate reached shows
  -- the shortfall.
  local period = tonumber(os.getenv("THREADS") or "1") * 1000 / rate
  local next_slot = nil

  function delay()
    local now = now_ms()
    if next_slot == nil or next_slot < now then next_slot = now end
    local wait = next_slot - now
    next_slot = next_slot + period
    return math.floor(wait + 0.5)
  end
end

local template = '<?xml version="1.0" encoding="UTF-8"?><Request RecordVersion="2" Operation="ParkInfoPay">'
  .. '<PartnerId>P1</PartnerId><ParkingId>BENCH-PARKING</ParkingId><TermId>T1</TermId>'
  .. '<SessionId>%s</SessionId><CardId>%s</CardId><RequestTime>2023-02-01T10:00:00Z</RequestTime><Payments>'
  .. '<Payment><Uin>%s-1</Uin><ExternalUin>%s</ExternalUin><RRN>123456789012</RRN><AuthCode>A1B2C3</AuthCode>'
  .. '<TerminalID>T1</TerminalID><CardNum>411111******1111</CardNum><DateTime>2023-02-01T10:00:00</DateTime>'
  .. '<Amount>15000</Amount><Type>full</Type><PaymentType>Parking_PayCard</PaymentType></Payment>'
  .. '<Payment><Uin>%s-2</Uin><ExternalUin></ExternalUin><RRN></RRN><AuthCode></AuthCode><TerminalID>T1</TerminalID>'
  .. '<CardNum></CardNum><DateTime>2023-02-01T10:00:00</DateTime><Amount>0</Amount><Type></Type>'
  .. '<PaymentType>ChangeCash</PaymentType></Payment></Payments></Request>'
local padding = string.rep("x", 1024 - #template - 40)

request = function()
  counter = counter + 1
  local uin = "load-" .. id .. "-" .. counter
  local body = string.format(template, uin, "card-" .. (first_card + counter % cards), uin, padding, uin)
  return wrk.format("POST", "/ParkInfoPay", {["Content-Type"] = "application/xml"}, body)
end

response = function(status, headers, body)
  if status ~= 200 or not string.find(body, 'ResultCode="1"', 1, true) then refused = refused + 1 end
end

done = function(summary, latency, requests)
  local total = 0
  for _, thread in ipairs(threads) do total = total + thread:get("refused") end
  io.write(string.format("refused %d\n", total))
end
