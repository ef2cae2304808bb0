-- wrk script of bench/load-parkingcheck: posts the ParkingCheck request body
-- given in the environment variable PARKINGCHECK_BODY.
wrk.method = "POST"
wrk.path = "/ParkingCheck"
wrk.headers["Content-Type"] = "application/xml"
wrk.body = os.getenv("PARKINGCHECK_BODY")
