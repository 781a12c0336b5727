// A web server for the metadata tests: listens on 127.0.0.1 on a port of the system's
// choosing, on a thread of its own, and answers each GET with what the test's route
// returns for its path and query: a status, headers and a body, or no answer at all
// (the connection stays open until the server stops), or raw bytes as they stand (a
// broken answer: a bad chunked body, a body shorter than its Content-Length, a huge
// header), after which the connection is closed or, with Hang, kept open. It records
// every request. Header-only.
#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace fakeserver {

struct TReply {
    int Status = 200;
    QByteArray Body;
    QList<QPair<QByteArray, QByteArray>> Headers;
    bool Hang = false; // never answer (after Raw, when given)
    QByteArray Raw;    // sent instead of the status line, headers and body
};

inline TReply Raw(const QByteArray& bytes, bool hang = false) {
    return {200, {}, {}, hang, bytes};
}

struct TRequest {
    QString Target; // path and query as sent
    QByteArray UserAgent;
    std::chrono::steady_clock::time_point At;
};

inline TReply Json(const QByteArray& body, int status = 200) {
    return {status, body, {{"Content-Type", "application/json"}}, false};
}

// A real JPEG picture (8 x 8, grey, 159 bytes): a cover that decodes, for tests that link
// no image library of their own.
inline QByteArray SmallJpeg() {
    static const unsigned char bytes[] = {
        0xff, 0xd8, 0xff, 0xe0, 0x00, 0x10, 0x4a, 0x46, 0x49, 0x46, 0x00, 0x01, 0x01, 0x00, 0x00,
        0x01, 0x00, 0x01, 0x00, 0x00, 0xff, 0xdb, 0x00, 0x43, 0x00, 0x10, 0x0b, 0x0c, 0x0e, 0x0c,
        0x0a, 0x10, 0x0e, 0x0d, 0x0e, 0x12, 0x11, 0x10, 0x13, 0x18, 0x28, 0x1a, 0x18, 0x16, 0x16,
        0x18, 0x31, 0x23, 0x25, 0x1d, 0x28, 0x3a, 0x33, 0x3d, 0x3c, 0x39, 0x33, 0x38, 0x37, 0x40,
        0x48, 0x5c, 0x4e, 0x40, 0x44, 0x57, 0x45, 0x37, 0x38, 0x50, 0x6d, 0x51, 0x57, 0x5f, 0x62,
        0x67, 0x68, 0x67, 0x3e, 0x4d, 0x71, 0x79, 0x70, 0x64, 0x78, 0x5c, 0x65, 0x67, 0x63, 0xff,
        0xc0, 0x00, 0x0b, 0x08, 0x00, 0x08, 0x00, 0x08, 0x01, 0x01, 0x11, 0x00, 0xff, 0xc4, 0x00,
        0x14, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x05, 0xff, 0xc4, 0x00, 0x14, 0x10, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
        0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xda, 0x00, 0x08,
        0x01, 0x01, 0x00, 0x00, 0x3f, 0x00, 0x39, 0xff, 0xd9,
    };
    return QByteArray(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

class TServer {
public:
    using TRoute = std::function<TReply(const QString& target)>;

    explicit TServer(TRoute route) : Route_(std::move(route)) {
        std::promise<quint16> port;
        auto ready = port.get_future();
        Thread_ = std::thread([this, &port] { Serve(port); });
        Port_ = ready.get();
    }
    ~TServer() {
        Stop_ = true;
        Thread_.join();
    }

    QString Base() const { return QStringLiteral("http://127.0.0.1:%1").arg(Port_); }
    quint16 Port() const { return Port_; }
    std::vector<TRequest> Requests() const {
        std::lock_guard lock(Lock_);
        return Requests_;
    }
    // Waits until seen holds for the requests had so far (re-checked at each new one), at
    // most ms; whether it holds.
    bool WaitForRequests(const std::function<bool(const std::vector<TRequest>&)>& seen,
                         int ms) const {
        std::unique_lock lock(Lock_);
        return Arrived_.wait_for(lock, std::chrono::milliseconds(ms),
                                 [&] { return seen(Requests_); });
    }

private:
    void Serve(std::promise<quint16>& port) {
        QTcpServer server;
        server.listen(QHostAddress::LocalHost, 0);
        port.set_value(server.serverPort());
        std::vector<std::unique_ptr<QTcpSocket>> open; // connections kept (hanging, keep-alive)
        std::vector<QByteArray> pending;
        while (!Stop_) {
            if (server.waitForNewConnection(10)) {
                while (QTcpSocket* s = server.nextPendingConnection()) {
                    open.emplace_back(s);
                    pending.emplace_back();
                }
            }
            for (size_t i = 0; i < open.size(); ++i) {
                QTcpSocket& s = *open[i];
                if (s.state() != QAbstractSocket::ConnectedState)
                    continue;
                s.waitForReadyRead(1);
                pending[i] += s.readAll();
                const qsizetype end = pending[i].indexOf("\r\n\r\n");
                if (end < 0)
                    continue;
                const QByteArray head = pending[i].left(end);
                pending[i].remove(0, end + 4);
                Answer(s, head);
            }
        }
    }

    void Answer(QTcpSocket& s, const QByteArray& head) {
        const QList<QByteArray> lines = head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        TRequest request{QString::fromLatin1(first.value(1)), {}, std::chrono::steady_clock::now()};
        for (const QByteArray& line : lines)
            if (line.toLower().startsWith("user-agent:"))
                request.UserAgent = line.mid(11).trimmed();
        {
            std::lock_guard lock(Lock_);
            Requests_.push_back(request);
        }
        Arrived_.notify_all();
        const TReply reply = Route_(request.Target);
        if (!reply.Raw.isEmpty()) {
            s.write(reply.Raw);
            while (s.bytesToWrite() > 0 && s.waitForBytesWritten(1000)) {
            }
        }
        if (reply.Hang)
            return;
        if (!reply.Raw.isEmpty()) {
            s.disconnectFromHost();
            return;
        }
        QByteArray out = "HTTP/1.1 " + QByteArray::number(reply.Status) + " Status\r\n";
        for (const auto& [name, value] : reply.Headers)
            out += name + ": " + value + "\r\n";
        out += "Content-Length: " + QByteArray::number(reply.Body.size()) + "\r\n";
        out += "Connection: close\r\n\r\n" + reply.Body;
        s.write(out);
        while (s.bytesToWrite() > 0 && s.waitForBytesWritten(1000)) {
        }
        s.disconnectFromHost();
    }

    TRoute Route_;
    std::thread Thread_;
    quint16 Port_ = 0;
    std::atomic<bool> Stop_{false};
    mutable std::mutex Lock_;
    mutable std::condition_variable Arrived_; // a request was recorded
    std::vector<TRequest> Requests_;          // guarded by Lock_
};

} // namespace fakeserver
