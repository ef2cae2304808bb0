#pragma once
// The JSON codec: Marshal and ToString (encode.h), Unmarshal
// (decode.h, which brings in simdjson).
#include "json/decode.h"
#include "json/encode.h"
