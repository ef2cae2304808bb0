#pragma once
// The storage error values live with the shared error catalogue in model; they
// are re-exported here so that storage users need only this folder.
#include "model/storage_errors.h"
