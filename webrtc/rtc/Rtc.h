#pragma once
// Everything the WebRTC gateway uses of the transport.
#include "webrtc/rtc/Candidate.h"
#include "webrtc/rtc/Configuration.h"
#include "webrtc/rtc/Description.h"
#include "webrtc/rtc/Logger.h"
#include "webrtc/rtc/MediaHandler.h"
#include "webrtc/rtc/PeerConnection.h"
#include "webrtc/rtc/PliHandler.h"
#include "webrtc/rtc/RtcpNackResponder.h"
#include "webrtc/rtc/RtcpReceivingSession.h"
#include "webrtc/rtc/RtcpSrReporter.h"
#include "webrtc/rtc/RtpPacketizationConfig.h"
#include "webrtc/rtc/Track.h"
