#pragma once
// All records of the domain model, their display texts and the JSON encoder.
// Include json/decode.h (simdjson) where records are read.
#include "json/encode.h"
#include "model/blacklist.h"
#include "model/charge.h"
#include "model/client.h"
#include "model/enums.h"
#include "model/event.h"
#include "model/external_session.h"
#include "model/group.h"
#include "model/service.h"
#include "model/session.h"
#include "model/state_message.h"
#include "model/task.h"
#include "model/types.h"
#include "model/user.h"
#include "model/uuid.h"
#include "model/zone.h"
