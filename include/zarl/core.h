#pragma once

// Every public header of libzarlcore.
#include <zarl/Version.h>
#include <zarl/core/Answer.h>
#include <zarl/core/CallError.h>
#include <zarl/core/Client.h>
#include <zarl/core/MakeResponse.h>
#include <zarl/core/Message.h>
#include <zarl/core/MessageFramer.h>
#include <zarl/core/NotificationListener.h>
#include <zarl/core/Notify.h>
#include <zarl/core/Protocol.h>
#include <zarl/core/RequestServer.h>
#include <zarl/core/ZARLFailedResponse.h>
#include <zarl/core/ZARLRequest.h>
#include <zarl/core/ZARLResponse.h>
// What their functions throw.
#include <zarl/util/Exception.h>
