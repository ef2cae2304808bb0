#pragma once
// The JSON codec: Marshal and toString (json_encode.h), Unmarshal
// (json_decode.h, which brings in simdjson).
#include "model/json_decode.h"
#include "model/json_encode.h"
