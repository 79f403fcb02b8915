// Helpers of the window controller tests: an engine configuration channel
// served from memory, a closer of modal windows, a message-box answerer and
// a counter of lost engines.
#ifndef GUI_TEST_SUPPORT_CONTROLLER_TEST_SUPPORT_H
#define GUI_TEST_SUPPORT_CONTROLLER_TEST_SUPPORT_H

#include <configfilemanager/config_channel.h>
#include <guishell/enginewait.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QMessageBox>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace controller_test {

// The folder the tests put their pictures in, to be looked at: the one
// named by QUORLIX_FORM_SHOTS, else one in the temporary folder; never the
// folder a test runs from.
inline QDir picturesFolder()
{
    const QByteArray named = qgetenv("QUORLIX_FORM_SHOTS");
    QDir folder(named.isEmpty() ? QDir::temp().filePath(QStringLiteral("quorlix-gui-pictures"))
                                : QString::fromLocal8Bit(named));
    folder.mkpath(QStringLiteral("."));
    return folder;
}

// Serves configuration texts by name and keeps what was sent; sends can be
// made to fail.
class MemoryChannel : public ConfigChannel {
 public:
  std::optional<std::string> getConfig(const std::string& name) override {
    const auto text = m_texts.find(name);
    if (text == m_texts.end()) return std::nullopt;
    return text->second;
  }
  bool putConfig(const std::string& name, const std::string& text) override {
    if (m_failPuts) return false;
    m_puts.emplace_back(name, text);
    m_texts[name] = text;
    return true;
  }

  std::map<std::string, std::string> m_texts;
  std::vector<std::pair<std::string, std::string>> m_puts;
  bool m_failPuts = false;
};

struct Message {
  int kind;
  QString caption;
  QString text;
};

// Runs action on every modal window that opens while it lives (checked
// every few milliseconds), so that exec() calls in the code under test end.
class ModalCloser {
 public:
  explicit ModalCloser(std::function<void(QWidget*)> action) : m_action(std::move(action)) {
    QObject::connect(&m_timer, &QTimer::timeout, [this] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        ++m_closed;
        m_action(modal);
      }
    });
    m_timer.start(5);
  }
  int closed() const { return m_closed; }

 private:
  std::function<void(QWidget*)> m_action;
  QTimer m_timer;
  int m_closed = 0;
};

// Answers every message box that opens with the button labelled as the
// next queued answer ("&OK" when none is queued) and keeps the box texts.
class BoxAnswers {
public:
    BoxAnswers()
        : m_closer([this](QWidget* modal) {
              QMessageBox* box = qobject_cast<QMessageBox*>(modal);
              if (!box)
                  return;
              texts.push_back(box->text());
              const QString wanted = answers.empty() ? QStringLiteral("&OK") : answers.front();
              if (!answers.empty())
                  answers.pop_front();
              for (QAbstractButton* button : box->buttons()) {
                  if (button->text() == wanted || (wanted == "&OK" && button->text() == "OK")) {
                      button->click();
                      return;
                  }
              }
              ADD_FAILURE() << "no button " << wanted.toStdString() << " in: "
                            << box->text().toStdString();
              box->reject();
          })
    {
    }

    std::deque<QString> answers;
    std::vector<QString> texts;

private:
    ModalCloser m_closer;
};

// Counts the losses of the engine handed to the GUI thread while it lives;
// the link is fresh (connected) at its start and its end.
class LossWatch {
public:
    LossWatch()
    {
        gui::EngineLink::instance()->reconnected();
        m_connection = QObject::connect(gui::EngineLink::instance(), &gui::EngineLink::lost,
                                        [this](int why) { m_losses.push_back(why); });
    }
    ~LossWatch()
    {
        QObject::disconnect(m_connection);
        gui::EngineLink::instance()->reconnected();
    }
    LossWatch(const LossWatch&) = delete;
    LossWatch& operator=(const LossWatch&) = delete;

    // The losses so far (after the queued signals were delivered).
    const std::vector<int>& losses()
    {
        QCoreApplication::processEvents();
        return m_losses;
    }

private:
    QMetaObject::Connection m_connection;
    std::vector<int> m_losses;
};

}  // namespace controller_test

#endif  // GUI_TEST_SUPPORT_CONTROLLER_TEST_SUPPORT_H
