// Judging pg_dump and psql runs, with small fake programs first on the search path.
#include "db/tool_runner.h"
#include "tests/support/support.h"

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
    void judging_data();
    void judging();
    void argumentVectors_data();
    void argumentVectors();

private:
    // A fake program in a fresh folder that alone makes up the search path.
    bool fakeProgram(const QString& name, const QByteArray& body);

    QTemporaryDir m_tmp;
};

bool tst_ToolRunner::fakeProgram(const QString& name, const QByteArray& body)
{
    const QString bin = m_tmp.filePath(QTest::currentDataTag());
    qputenv("PATH", QFile::encodeName(bin));
    return QDir().mkpath(bin)
           && (body.isNull() || (writeFile(bin + '/' + name, "#!/bin/sh\nPATH=/usr/bin:/bin\n" + body + '\n') && setMode(bin + '/' + name, 0755)));
}

void tst_ToolRunner::judging_data()
{
    QTest::addColumn<QByteArray>("body"); // of the fake psql; null: there is none
    QTest::addColumn<QByteArray>("limit"); // BW_VELLACOR_TOOL_TIMEOUT_MS
    QTest::addColumn<QStringList>("lines"); // empty: the run succeeds

    const QString errors = "[error] There were errors when running psql: ";
    // clang-format off
    QTest::newRow("clean run, standard output not read") << QByteArray("echo ERROR; exit 0") << QByteArray() << QStringList();
    QTest::newRow("plpgsql lines and empty lines are ignored")
        << QByteArray("printf 'NOTICE: \"plpgsql\" exists\\n\\nplpgsql\\r\\n' >&2") << QByteArray() << QStringList();
    QTest::newRow("exit code alone") << QByteArray("exit 3") << QByteArray() << QStringList{"[error] psql failed, exit code 3"};
    QTest::newRow("error line, whole output shown, exit code not")
        << QByteArray("printf 'NOTICE: plpgsql\\nERROR:  no table\\n' >&2; exit 2") << QByteArray()
        << QStringList{errors + "NOTICE: plpgsql", "ERROR:  no table", ""};
    QTest::newRow("a line of blanks") << QByteArray("echo '   ' >&2") << QByteArray() << QStringList{errors + "   ", ""};
    QTest::newRow("PLPGSQL in capitals") << QByteArray("echo PLPGSQL >&2") << QByteArray() << QStringList{errors + "PLPGSQL", ""};
    QTest::newRow("crash") << QByteArray("kill -SEGV $$") << QByteArray() << QStringList{"[error] Error: psql crashed"};
    QTest::newRow("not on the search path") << QByteArray() << QByteArray() << QStringList{"[error] Error: Could not start psql"};
    QTest::newRow("past the limit, killed and reaped") << QByteArray("echo $$ > \"$0.pid\"; exec sleep 30") << QByteArray("300")
        << QStringList{"[error] Could not run psql to store SQL"};
    QTest::newRow("limit 0 is ignored") << QByteArray("sleep 0.3") << QByteArray("0") << QStringList();
    QTest::newRow("limit with letters is ignored") << QByteArray("sleep 0.3") << QByteArray("1x") << QStringList();
    // clang-format on
}

void tst_ToolRunner::judging()
{
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, limit);
    QFETCH(QStringList, lines);
    const QByteArray path = qgetenv("PATH");
    QVERIFY(fakeProgram("psql", body));
    qputenv("BW_VELLACOR_TOOL_TIMEOUT_MS", limit);
    bool succeeded = false;
    {
        TraceCapture trace;
        succeeded = runDatabaseTool("psql", url, m_tmp.filePath("dump.sql"), {});
        qputenv("PATH", path);
        QCOMPARE(trace.lines(), lines);
    }
    QCOMPARE(succeeded, lines.isEmpty());
    const QByteArray pid = readFile(m_tmp.filePath(QString(QTest::currentDataTag()) + "/psql.pid"));
    if (!pid.isEmpty()) // gone, not left running or as a zombie
        QVERIFY(::kill(pid.trimmed().toInt(), 0) == -1 && errno == ESRCH);
}

void tst_ToolRunner::argumentVectors_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments"); // %F: the SQL file
    QTest::newRow("dump") << "pg_dump" << QStringList{"-w", "-f", "%F", "-x", url};
    QTest::newRow("load") << "psql" << QStringList{"-w", "-f", "%F", url};
}

void tst_ToolRunner::argumentVectors()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    const QString sqlFile = m_tmp.filePath("work folder/it's db_dump.sql"); // each argument whole
    const QByteArray path = qgetenv("PATH");
    QVERIFY(fakeProgram(program, "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$0.argv\""));
    const bool succeeded = program == "pg_dump" ? dumpPostgresDatabase(url, sqlFile)
                                                : runDatabaseTool(program, url, sqlFile, {});
    qputenv("PATH", path);
    QVERIFY(succeeded);
    QCOMPARE(QString(readFile(m_tmp.filePath(QString(QTest::currentDataTag()) + '/' + program + ".argv"))),
             arguments.replaceInStrings("%F", sqlFile).join('\n') + '\n');
}

QTEST_GUILESS_MAIN(tst_ToolRunner)
#include "tst_tool_runner.moc"
