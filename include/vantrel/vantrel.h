#pragma once

/// Everything the Vantrel library offers.
#include "vantrel/address.h"
#include "vantrel/exception.h"
#include "vantrel/semaphore.h"
#include "vantrel/socket.h"
#include "vantrel/stringbuffer.h"
#include "vantrel/tcpclient.h"
#include "vantrel/tcpconnection.h"
#include "vantrel/tcpserver.h"
#include "vantrel/tcpthreadedserver.h"
#include "vantrel/textreader.h"
#include "vantrel/thread.h"
#include "vantrel/udpnode.h"
