-- wrk script of bench/load-parkinfopay: every request a ParkInfoPay with two
-- payments and new UINs, for the cards card-0 .. card-(CARDS-1) in turn,
-- padded to about 1 KiB (the record size of bench/journal_commit).
local cards = tonumber(os.getenv("CARDS") or "1000")
local threads = {}

function setup(thread)
  thread:set("id", #threads)
  table.insert(threads, thread)
end

function init(args)
  counter = 0
  refused = 0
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
  local body = string.format(template, uin, "card-" .. (counter % cards), uin, padding, uin)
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
