#include "engine/Codecs.h"

#include <benchmark/benchmark.h>

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QString>
#include <cstdio>
#include <cstring>

namespace {

QByteArray randomBytes(qsizetype length)
{
    QByteArray data(length, Qt::Uninitialized);
    QRandomGenerator random(42);
    for (qsizetype i = 0; i < length; ++i)
        data[i] = static_cast<char>(random.bounded(256));
    return data;
}

// One attachment piece as the composer encodes it, and a larger buffer.
void BM_EncodeBase64Bytes(benchmark::State& state)
{
    const QByteArray source = randomBytes(state.range(0));
    for (auto _ : state) {
        QByteArray data = source;
        benchmark::DoNotOptimize(EncodeBase64Bytes(data));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_EncodeBase64Bytes)->Arg(11400)->Arg(1 << 20);

void BM_UUEncodeLine(benchmark::State& state)
{
    const QByteArray bytes = randomBytes(45);
    QString line;
    for (const char c : bytes)
        line += QChar(static_cast<unsigned char>(c));
    for (auto _ : state)
        benchmark::DoNotOptimize(UUEncodeLine(line));
    state.SetBytesProcessed(state.iterations() * 45);
}
BENCHMARK(BM_UUEncodeLine);

// Reads the file in pieces of 11400 bytes, as attachments are sent, encodes each piece and writes
// the result to standard output; the encoding time alone goes to standard error.
int encodeFile(const char* path)
{
    QFile file(QString::fromLocal8Bit(path));
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        std::fprintf(stderr, "cannot open %s\n", path);
        return 1;
    }
    QByteArray piece(11400, Qt::Uninitialized);
    qint64 encodeNanoseconds = 0;
    qint64 total = 0;
    QElapsedTimer timer;
    for (;;) {
        piece.resize(11400);
        const qint64 got = file.read(piece.data(), piece.size());
        if (got <= 0)
            break;
        piece.resize(got);
        timer.start();
        const QByteArray encoded = EncodeBase64Bytes(piece);
        encodeNanoseconds += timer.nsecsElapsed();
        total += encoded.size();
        if (std::fwrite(encoded.constData(), 1, encoded.size(), stdout) != static_cast<size_t>(encoded.size()))
            return 1;
    }
    std::fprintf(stderr, "encoded %lld bytes in %.3f s\n", static_cast<long long>(total), encodeNanoseconds / 1e9);
    return 0;
}

}

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--encode-file") == 0)
        return encodeFile(argv[2]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
