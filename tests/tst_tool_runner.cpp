// Judging pg_dump and psql runs, with small fake programs first on the search path.
#include "db/tool_runner.h"
#include "tests/support/test_support.h"

#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>

namespace {

const QString url = "postgres://editor:s3cret@db.example:5433/vellacor?sslmode=disable";

} // namespace

class tst_ToolRunner : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void judging_data();
    void judging();
    void programNotFound();
    void argumentVectors_data();
    void argumentVectors();
    void childPastTheLimitIsKilled();

private:
    // Writes a shell script named program into the fake bin folder.
    bool writeProgram(const QString& program, const QByteArray& body);

    QTemporaryDir m_tmp;
    QByteArray m_savedPath;
};

void tst_ToolRunner::init()
{
    QVERIFY(m_tmp.isValid());
    QVERIFY(QDir().mkpath(m_tmp.filePath("bin")));
    m_savedPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_tmp.filePath("bin")) + ':' + m_savedPath);
    qunsetenv("BW_VELLACOR_TOOL_TIMEOUT_MS");
}

void tst_ToolRunner::cleanup()
{
    qputenv("PATH", m_savedPath);
    qunsetenv("BW_VELLACOR_TOOL_TIMEOUT_MS");
    QDir(m_tmp.filePath("bin")).removeRecursively();
}

bool tst_ToolRunner::writeProgram(const QString& program, const QByteArray& body)
{
    const QString path = m_tmp.filePath("bin/" + program);
    return writeFile(path, "#!/bin/sh\n" + body + "\n")
           && QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void tst_ToolRunner::judging_data()
{
    QTest::addColumn<QByteArray>("body"); // of the fake psql
    QTest::addColumn<QByteArray>("limit"); // BW_VELLACOR_TOOL_TIMEOUT_MS; empty: unset
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QStringList>("lines");

    const QString errors = "[error] There were errors when running psql: ";
    // clang-format off
    QTest::newRow("clean run") << QByteArray("exit 0") << QByteArray() << true << QStringList();
    QTest::newRow("output on standard output is not read")
        << QByteArray("echo 'ERROR: looks bad'; exit 0") << QByteArray() << true << QStringList();
    QTest::newRow("plpgsql notices and empty lines are ignored")
        << QByteArray("printf 'NOTICE: extension \"plpgsql\" exists\\n\\nplpgsql again\\r\\n' >&2")
        << QByteArray() << true << QStringList();
    QTest::newRow("exit code without an error line")
        << QByteArray("exit 3") << QByteArray() << false
        << QStringList{"[error] psql failed, exit code 3"};
    QTest::newRow("error line with exit code 0: whole output in the line")
        << QByteArray("printf 'NOTICE: plpgsql\\nERROR:  relation \"t\" does not exist\\n' >&2")
        << QByteArray() << false
        << QStringList{errors + "NOTICE: plpgsql", "ERROR:  relation \"t\" does not exist", ""};
    QTest::newRow("error line wins over the exit code")
        << QByteArray("echo 'FATAL: no database' >&2; exit 2") << QByteArray() << false
        << QStringList{errors + "FATAL: no database", ""};
    QTest::newRow("a line of blanks is an error line")
        << QByteArray("echo '   ' >&2") << QByteArray() << false
        << QStringList{errors + "   ", ""};
    QTest::newRow("PLPGSQL in capitals is an error line")
        << QByteArray("echo 'PLPGSQL' >&2") << QByteArray() << false
        << QStringList{errors + "PLPGSQL", ""};
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << QByteArray() << false
                           << QStringList{"[error] Error: psql crashed"};
    QTest::newRow("past the limit") << QByteArray("exec sleep 20") << QByteArray("300") << false
                                    << QStringList{"[error] Could not run psql to store SQL"};
    QTest::newRow("limit of 0 is ignored") << QByteArray("sleep 0.3") << QByteArray("0") << true
                                           << QStringList();
    QTest::newRow("negative limit is ignored") << QByteArray("sleep 0.3") << QByteArray("-5")
                                               << true << QStringList();
    QTest::newRow("limit with text is ignored") << QByteArray("sleep 0.3") << QByteArray("1x")
                                                << true << QStringList();
    // clang-format on
}

void tst_ToolRunner::judging()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, limit);
    QFETCH(bool, succeeds);
    QFETCH(QStringList, lines);
    QVERIFY(writeProgram("psql", body));
    if (!limit.isEmpty())
        qputenv("BW_VELLACOR_TOOL_TIMEOUT_MS", limit);

    TraceCapture trace;
    QCOMPARE(runDatabaseTool("psql", url, m_tmp.filePath("dump.sql"), {}), succeeds);
    QCOMPARE(trace.lines(), lines);
}

void tst_ToolRunner::programNotFound()
{
    // Only the empty fake folder on the path: the machine's pg_dump must not be found.
    qputenv("PATH", QFile::encodeName(m_tmp.filePath("bin")));
    TraceCapture trace;
    QVERIFY(!dumpPostgresDatabase(url, m_tmp.filePath("dump.sql")));
    QCOMPARE(trace.lines(), QStringList{"[error] Error: Could not start pg_dump"});
}

void tst_ToolRunner::argumentVectors_data()
{
    QTest::addColumn<bool>("dump");
    QTest::addColumn<QStringList>("arguments"); // %F: the SQL file

    QTest::newRow("dump") << true << QStringList{"-w", "-f", "%F", "-x", url};
    QTest::newRow("load") << false << QStringList{"-w", "-f", "%F", url};
}

void tst_ToolRunner::argumentVectors()
{
    QFETCH(bool, dump);
    QFETCH(QStringList, arguments);
    // A file name with a blank and a quote: each argument must arrive whole.
    const QString sqlFile = m_tmp.filePath("work folder/it's db_dump.sql");
    const QString argvFile = m_tmp.filePath("argv");
    const QByteArray body = "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                            + QFile::encodeName(argvFile) + "'";
    QVERIFY(writeProgram("pg_dump", body));
    QVERIFY(writeProgram("psql", body));

    TraceCapture trace;
    QVERIFY(dump ? dumpPostgresDatabase(url, sqlFile)
                 : runDatabaseTool("psql", url, sqlFile, QStringList()));
    arguments.replaceInStrings("%F", sqlFile);
    QCOMPARE(QString::fromUtf8(readFile(argvFile)), arguments.join('\n') + '\n');
    QCOMPARE(trace.lines(), QStringList());
}

void tst_ToolRunner::childPastTheLimitIsKilled()
{
    const QString pidFile = m_tmp.filePath("pid");
    QVERIFY(writeProgram("pg_dump",
                         "echo $$ > '" + QFile::encodeName(pidFile) + "'; exec sleep 30"));
    qputenv("BW_VELLACOR_TOOL_TIMEOUT_MS", "500");

    TraceCapture trace;
    QVERIFY(!dumpPostgresDatabase(url, m_tmp.filePath("dump.sql")));
    QCOMPARE(trace.lines(), QStringList{"[error] Could not run pg_dump to store SQL"});
    // Killed and reaped: the process is gone, not left as a zombie.
    const pid_t pid = readFile(pidFile).trimmed().toInt();
    QVERIFY(pid > 0);
    QCOMPARE(::kill(pid, 0), -1);
    QCOMPARE(errno, ESRCH);
}

QTEST_GUILESS_MAIN(tst_ToolRunner)
#include "tst_tool_runner.moc"
