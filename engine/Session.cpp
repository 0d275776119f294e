/*
 * Mirrors the control's connect and close events in the session's connected flag and passes a
 * close request on to the control. The other handlers and steps have empty bodies, and those that
 * return a result give false.
 */
#include "engine/clsSendMail.h"

void clsSendMail::sckMail_DataArrival(qint64) {}
void clsSendMail::sckMail_Connect() { m_session.connected = true; }
void clsSendMail::sckMail_Close() { m_session.connected = false; }
void clsSendMail::sckMail_Error(int, const QString&) {}
void clsSendMail::sckMail_SendProgress(qint64, qint64) {}
void clsSendMail::HandleReply(const QString&) {}
void clsSendMail::AnswerLoginChallenge(const QString&) {}
void clsSendMail::AdvancePop3Check() {}
// The bool passed by reference keeps the caller's value.
bool clsSendMail::WaitForResponse(bool&, int, bool) { return false; }
void clsSendMail::TimeoutFailure() {}
void clsSendMail::AbortWithErrors() {}
// Needs sckMail to be set; the connected flag changes only when sckMail_Close runs.
void clsSendMail::CloseSession() { sckMail->Close(); }
bool clsSendMail::OpenSession() { return false; }
bool clsSendMail::ConnectionLoop(bool) { return false; }
void clsSendMail::SendLine(const QString&) {}
bool clsSendMail::Connect() { return false; }
void clsSendMail::Disconnect() {}
void clsSendMail::Shutdown() {}
