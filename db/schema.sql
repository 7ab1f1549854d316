-- The service's whole schema, as the numbered migrations under migrations/
-- leave it. The service reads and writes rows only: it never creates,
-- alters or drops a table, so this file is loaded by the deployment for a
-- new database (and by scripts/lib/mariadb.sh for tests and local runs),
-- and an existing database takes the migrations it has not had yet, in
-- order; schema_migration records which it has had.
-- Times are DATETIME(3): the service writes instants rounded to the
-- millisecond, in the zone named by the "loc" option of its dsn.

CREATE TABLE IF NOT EXISTS `message_type` (
  `id`            BIGINT       NOT NULL AUTO_INCREMENT,
  `service_id`    BIGINT       NOT NULL DEFAULT 0,
  `sys_name`      VARCHAR(64)  NOT NULL DEFAULT '',
  `pasture_id`    BIGINT       NOT NULL DEFAULT 0,
  `type_name`     VARCHAR(255) NOT NULL DEFAULT '',
  `remind_type`   BIGINT       NOT NULL DEFAULT 0 COMMENT '1 immediate, 2 delayed, 3 fixed-time',
  `date_type`     BIGINT       NOT NULL DEFAULT 0 COMMENT '1 every day, 2 one weekday, 3 days of the month',
  `cycle_type`    BIGINT       NOT NULL DEFAULT 0 COMMENT '1 or 3 single push, 2 repeating',
  `delay_time`    BIGINT       NOT NULL DEFAULT 0 COMMENT 'minutes',
  `push_date`     BIGINT       NOT NULL DEFAULT 0,
  `push_time`     VARCHAR(5)   NOT NULL DEFAULT '' COMMENT 'HH:MM, empty: any time',
  `interval_time` BIGINT       NOT NULL DEFAULT 0 COMMENT 'minutes',
  `push_limit`    BIGINT       NOT NULL DEFAULT 0,
  `template_id`   VARCHAR(128) NOT NULL DEFAULT '',
  `status`        BIGINT       NOT NULL DEFAULT 0,
  `created_at`    DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at`    DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  -- the type lookup and the due selection match all three keys
  KEY `idx_message_type_keys` (`sys_name`, `pasture_id`, `service_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `message` (
  `id`          BIGINT      NOT NULL AUTO_INCREMENT,
  `service_id`  BIGINT      NOT NULL DEFAULT 0,
  `sys_name`    VARCHAR(64) NOT NULL DEFAULT '',
  `pasture_id`  BIGINT      NOT NULL DEFAULT 0,
  `msg_type_id` BIGINT      NOT NULL DEFAULT 0,
  `remind_type` BIGINT      NOT NULL DEFAULT 0,
  `msg_content` MEDIUMTEXT  NOT NULL,
  `target`      MEDIUMTEXT  NOT NULL COMMENT 'JSON array of openids',
  `created_at`  DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `updated_at`  DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  `status`      TINYINT     NOT NULL DEFAULT 0 COMMENT '0 pending, 1 finished',
  `push_count`  BIGINT      NOT NULL DEFAULT 0,
  `push_limit`  BIGINT      NOT NULL DEFAULT 0,
  `claimed_by`       VARCHAR(160) NULL DEFAULT NULL COMMENT 'the run that holds the message',
  `claim_expires_at` DATETIME(3)  NULL DEFAULT NULL COMMENT 'the claim lapses then',
  `next_check_at`    DATETIME(3)  NULL DEFAULT '1970-01-01 00:00:00' COMMENT 'a run looks at the message from then on; NULL: never',
  PRIMARY KEY (`id`),
  -- a type's changes reach the pending rows of its keys
  KEY `idx_message_due` (`status`, `sys_name`, `pasture_id`, `service_id`),
  KEY `idx_message_claim` (`claimed_by`),
  -- a run reads the pending rows whose next check has come
  KEY `idx_message_next_check` (`status`, `next_check_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Filled by the business systems' administration, read by the binding lookup.
CREATE TABLE IF NOT EXISTS `sys_pasture_url` (
  `id`       BIGINT        NOT NULL AUTO_INCREMENT,
  `sys_name` VARCHAR(64)   NOT NULL DEFAULT '',
  `pasture`  VARCHAR(64)   NOT NULL DEFAULT '',
  `url`      VARCHAR(1024) NOT NULL DEFAULT '',
  PRIMARY KEY (`id`),
  KEY `idx_sys_pasture_url_binding` (`sys_name`, `pasture`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

CREATE TABLE IF NOT EXISTS `user` (
  `openid` VARCHAR(128) NOT NULL,
  `phone`  VARCHAR(64)  NOT NULL DEFAULT '',
  PRIMARY KEY (`openid`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per recipient and push of a message: whether it was sent, failed
-- for good, or waits for another attempt.
CREATE TABLE IF NOT EXISTS `delivery` (
  `id`               BIGINT       NOT NULL AUTO_INCREMENT,
  `message_id`       BIGINT       NOT NULL,
  `openid`           VARCHAR(128) NOT NULL,
  `push_no`          BIGINT       NOT NULL COMMENT 'the push of the message: its push_count + 1 when sent',
  `state`            VARCHAR(16)  NOT NULL COMMENT 'sent, failed or retrying',
  `attempts`         BIGINT       NOT NULL DEFAULT 0,
  `errcode`          BIGINT       NULL DEFAULT NULL COMMENT 'the platform''s, of the last attempt',
  `errmsg`           VARCHAR(512) NOT NULL DEFAULT '',
  `platform_msgid`   VARCHAR(64)  NOT NULL DEFAULT '',
  `next_attempt_at`  DATETIME(3)  NULL DEFAULT NULL COMMENT 'a retrying recipient is not sent before',
  `first_attempt_at` DATETIME(3)  NOT NULL,
  `last_attempt_at`  DATETIME(3)  NOT NULL,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_delivery_push` (`message_id`, `openid`, `push_no`),
  KEY `idx_delivery_last_attempt` (`last_attempt_at`),
  -- a message's records, the latest written first
  KEY `idx_delivery_message` (`message_id`, `id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per Idempotency-Key of POST /notice/message and system: the
-- first answer, replayed for 24 hours to a repeat of the same request.
CREATE TABLE IF NOT EXISTS `idempotency_key` (
  `id`             BIGINT         NOT NULL AUTO_INCREMENT,
  `sys_name`       VARBINARY(256) NOT NULL COMMENT 'the system the key belongs to, byte for byte',
  `idem_key`       VARBINARY(255) NOT NULL COMMENT 'the Idempotency-Key header, byte for byte',
  `request_sha256` CHAR(64) CHARACTER SET ascii NOT NULL COMMENT 'of the first request''s query and body',
  `status`         INT            NOT NULL DEFAULT 0 COMMENT 'HTTP status of the first answer',
  `response`       MEDIUMBLOB     NOT NULL COMMENT 'body of the first answer',
  `message_id`     BIGINT         NULL DEFAULT NULL COMMENT 'the message the first request stored',
  `created_at`     DATETIME(3)    NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_idempotency_key` (`sys_name`, `idem_key`),
  -- the cleanup removes the oldest rows first
  KEY `idx_idempotency_key_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- One row per run of the reminder job, kept 30 days.
CREATE TABLE IF NOT EXISTS `job_run` (
  `id`         BIGINT       NOT NULL AUTO_INCREMENT,
  `instance`   VARCHAR(120) NOT NULL COMMENT 'the instance id of [job] instance_id',
  `started_at` DATETIME(3)  NOT NULL,
  `ended_at`   DATETIME(3)  NOT NULL,
  `due`        BIGINT       NOT NULL DEFAULT 0 COMMENT 'messages due and free at the start',
  `claimed`    BIGINT       NOT NULL DEFAULT 0 COMMENT 'messages this run claimed',
  `sent`       BIGINT       NOT NULL DEFAULT 0 COMMENT 'sends the platform accepted',
  `failed`     BIGINT       NOT NULL DEFAULT 0 COMMENT 'sends that failed (for good or for now)',
  `skipped`    BIGINT       NOT NULL DEFAULT 0 COMMENT 'recipients not attempted in this run',
  PRIMARY KEY (`id`),
  -- the page lists the latest runs; the pruning removes the oldest
  KEY `idx_job_run_started` (`started_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The operators' retries and cancels, shown on their page.
CREATE TABLE IF NOT EXISTS `operator_action` (
  `id`               BIGINT       NOT NULL AUTO_INCREMENT,
  `message_id`       BIGINT       NOT NULL,
  `action`           VARCHAR(16)  NOT NULL COMMENT 'retry or cancel',
  `openid`           VARCHAR(128) NOT NULL DEFAULT '' COMMENT 'retry: the recipient',
  `push_no`          BIGINT       NOT NULL DEFAULT 0 COMMENT 'retry: the push of the failed record',
  `state`            VARCHAR(16)  NOT NULL COMMENT 'pending (a retry not yet sent), sent, failed or done',
  `errcode`          BIGINT       NULL DEFAULT NULL COMMENT 'retry: the platform''s, of the attempt',
  `errmsg`           VARCHAR(512) NOT NULL DEFAULT '',
  `claimed_by`       VARCHAR(160) NULL DEFAULT NULL COMMENT 'the run that sends the retry',
  `claim_expires_at` DATETIME(3)  NULL DEFAULT NULL,
  `requested_at`     DATETIME(3)  NOT NULL,
  `done_at`          DATETIME(3)  NULL DEFAULT NULL,
  `pending_retry`    TINYINT AS (IF(`action` = 'retry' AND `state` = 'pending', 1, NULL)) PERSISTENT
                     COMMENT '1 while a retry is pending',
  PRIMARY KEY (`id`),
  KEY `idx_operator_action_message` (`message_id`),
  -- runs look for the retries still pending
  KEY `idx_operator_action_state` (`state`),
  -- one pending retry per recipient and push (NULLs are not compared)
  UNIQUE KEY `uk_operator_action_pending_retry` (`message_id`, `openid`, `push_no`, `pending_retry`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- When a pending message can next be due: message.next_check_at holds the
-- earliest instant at which the rules of its types could make it due, and
-- a run reads only the messages whose instant has come. The instant is a
-- lower bound: a run still checks the full rules at its own moment, so a
-- message may be looked at early but is never sent early or late. NULL
-- means never (until its types or the message change), and the epoch means
-- "look at once", which is what a new message and every change of a type
-- or of a message's rule columns give it (the triggers below).

-- A push_time as a minute of the day: H:MM and HH:MM as the time they
-- name, any other text as the first minute whose HH:MM does not sort
-- before it (the rules compare such values as text), 1440 when none.
CREATE OR REPLACE FUNCTION `message_push_minute`(p_push_time VARCHAR(5) CHARACTER SET utf8mb4)
  RETURNS INT DETERMINISTIC READS SQL DATA
  RETURN CASE
    WHEN p_push_time = '' THEN 0
    WHEN p_push_time REGEXP '^([01]?[0-9]|2[0-3]):[0-5][0-9]$' THEN TIME_TO_SEC(p_push_time) DIV 60
    ELSE (SELECT COUNT(*) FROM seq_0_to_1439
           WHERE CONCAT(LPAD(seq DIV 60, 2, '0'), ':', LPAD(seq MOD 60, 2, '0')) < p_push_time) END;

-- The first instant from p_at on, on the same day, whose time of day has
-- reached p_minute. NULL when the minute is never reached.
CREATE OR REPLACE FUNCTION `message_at_push_minute`(p_at DATETIME(3), p_minute INT)
  RETURNS DATETIME(3) DETERMINISTIC NO SQL
  RETURN IF(p_minute >= 1440, NULL,
            IF(HOUR(p_at) * 60 + MINUTE(p_at) >= p_minute, p_at,
               TIMESTAMP(DATE(p_at)) + INTERVAL p_minute MINUTE));

-- The first day from p_day on that a fixed-time type's date rule allows.
CREATE OR REPLACE FUNCTION `message_allowed_day`(p_date_type BIGINT, p_push_date BIGINT, p_day DATE)
  RETURNS DATE DETERMINISTIC NO SQL
  RETURN CASE
    WHEN p_date_type = 1 THEN p_day
    WHEN p_date_type = 2 AND p_push_date BETWEEN 1 AND 7
      THEN p_day + INTERVAL MOD(p_push_date - 1 - WEEKDAY(p_day) + 7, 7) DAY
    WHEN p_date_type = 3 AND p_push_date >= 1
      THEN IF(DAYOFMONTH(p_day) <= p_push_date, p_day, LAST_DAY(p_day) + INTERVAL 1 DAY)
    ELSE NULL END;

-- From this instant on, the whole minutes since p_from reach p_minutes. A
-- wait of 0 or less is met a minute earlier, since whole minutes are
-- truncated towards zero.
CREATE OR REPLACE FUNCTION `message_minutes_after`(p_from DATETIME(3), p_minutes BIGINT)
  RETURNS DATETIME(3) DETERMINISTIC NO SQL
  RETURN p_from + INTERVAL (p_minutes - (p_minutes <= 0)) MINUTE;

-- The earliest instant from p_now on at which one type's rules could make
-- a message due that was stored at p_created_at, last stamped at
-- p_updated_at and pushed p_push_count times. NULL: never.
CREATE OR REPLACE FUNCTION `message_type_next_check`(
    p_remind_type BIGINT, p_cycle_type BIGINT, p_date_type BIGINT, p_delay_time BIGINT,
    p_interval_time BIGINT, p_push_limit BIGINT, p_push_date BIGINT,
    p_push_time VARCHAR(5) CHARACTER SET utf8mb4,
    p_created_at DATETIME(3), p_updated_at DATETIME(3), p_push_count BIGINT, p_now DATETIME(3))
  RETURNS DATETIME(3) DETERMINISTIC READS SQL DATA
  RETURN CASE
    WHEN p_remind_type = 1 THEN p_now
    WHEN p_remind_type = 2 AND p_cycle_type IN (1, 3) THEN message_at_push_minute(
      GREATEST(p_now, message_minutes_after(p_created_at, p_delay_time)), message_push_minute(p_push_time))
    WHEN p_remind_type = 2 AND p_cycle_type = 2 AND p_push_count < p_push_limit THEN message_at_push_minute(
      GREATEST(p_now, message_minutes_after(p_created_at, p_delay_time),
               message_minutes_after(p_updated_at, p_interval_time)), message_push_minute(p_push_time))
    WHEN p_remind_type = 3 THEN GREATEST(p_now,
      TIMESTAMP(message_allowed_day(p_date_type, p_push_date,
                IF(p_push_count = 0, DATE(p_now), GREATEST(DATE(p_now), DATE(p_updated_at) + INTERVAL 1 DAY))))
      + INTERVAL message_push_minute(p_push_time) MINUTE)
    ELSE NULL END;

-- The least next check over the types of a message's keys. NULL when no
-- type makes it due ever.
CREATE OR REPLACE FUNCTION `message_next_check`(
    p_sys_name VARCHAR(64) CHARACTER SET utf8mb4, p_pasture_id BIGINT, p_service_id BIGINT,
    p_created_at DATETIME(3), p_updated_at DATETIME(3), p_push_count BIGINT, p_now DATETIME(3))
  RETURNS DATETIME(3) NOT DETERMINISTIC READS SQL DATA
  RETURN (SELECT MIN(message_type_next_check(mt.remind_type, mt.cycle_type, mt.date_type, mt.delay_time,
                                             mt.interval_time, mt.push_limit, mt.push_date, mt.push_time,
                                             p_created_at, p_updated_at, p_push_count, p_now))
            FROM message_type mt
           WHERE mt.sys_name = p_sys_name AND mt.pasture_id = p_pasture_id AND mt.service_id = p_service_id);

-- A new type, or a type whose rules or keys change, has the pending
-- messages of its keys looked at by the next run. Removing a type needs
-- nothing: it can only make a message due later.
CREATE OR REPLACE TRIGGER `message_type_inserted` AFTER INSERT ON `message_type` FOR EACH ROW
  UPDATE `message` SET `next_check_at` = '1970-01-01 00:00:00'
   WHERE `status` = 0 AND `sys_name` = NEW.sys_name AND `pasture_id` = NEW.pasture_id
     AND `service_id` = NEW.service_id;

CREATE OR REPLACE TRIGGER `message_type_updated` AFTER UPDATE ON `message_type` FOR EACH ROW
  UPDATE `message` SET `next_check_at` = '1970-01-01 00:00:00'
   WHERE `status` = 0 AND `sys_name` = NEW.sys_name AND `pasture_id` = NEW.pasture_id
     AND `service_id` = NEW.service_id
     AND NOT (OLD.sys_name <=> NEW.sys_name AND OLD.pasture_id <=> NEW.pasture_id
              AND OLD.service_id <=> NEW.service_id AND OLD.remind_type <=> NEW.remind_type
              AND OLD.date_type <=> NEW.date_type AND OLD.cycle_type <=> NEW.cycle_type
              AND OLD.delay_time <=> NEW.delay_time AND OLD.push_date <=> NEW.push_date
              AND OLD.push_time <=> NEW.push_time AND OLD.interval_time <=> NEW.interval_time
              AND OLD.push_limit <=> NEW.push_limit);

-- A message whose rule columns are changed by a statement that does not
-- set its next check (an operator's edit, say) is looked at by the next run.
CREATE OR REPLACE TRIGGER `message_rules_changed` BEFORE UPDATE ON `message` FOR EACH ROW
  SET NEW.next_check_at = IF(NEW.next_check_at <=> OLD.next_check_at
                             AND NOT (NEW.status <=> OLD.status AND NEW.push_count <=> OLD.push_count
                                      AND NEW.created_at <=> OLD.created_at
                                      AND NEW.updated_at <=> OLD.updated_at
                                      AND NEW.sys_name <=> OLD.sys_name
                                      AND NEW.pasture_id <=> OLD.pasture_id
                                      AND NEW.service_id <=> OLD.service_id),
                             '1970-01-01 00:00:00', NEW.next_check_at);
-- Callbacks already handled (repeats and replays are answered as the
-- first), and the operators' sessions ended by signing out.
CREATE TABLE IF NOT EXISTS `wx_callback_seen` (
  `id`            BIGINT       NOT NULL AUTO_INCREMENT,
  `message_key`   VARCHAR(191) NOT NULL COMMENT 'MsgId, or FromUserName, CreateTime and Event of an event',
  `signature_key` VARCHAR(191) NOT NULL COMMENT 'timestamp, nonce and signature of the query',
  `reply`         TEXT         NULL DEFAULT NULL COMMENT 'the reply text; NULL while the first is handled',
  `created_at`    DATETIME(3)  NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_wx_callback_message` (`message_key`),
  UNIQUE KEY `uk_wx_callback_signature` (`signature_key`),
  -- the pruning removes the oldest rows first
  KEY `idx_wx_callback_created` (`created_at`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_bin;

CREATE TABLE IF NOT EXISTS `admin_session_ended` (
  `session_id` CHAR(32)    NOT NULL COMMENT 'the session id of the cookie, hexadecimal',
  `expires_at` DATETIME(3) NOT NULL COMMENT 'the cookie''s own end: the row can go then',
  PRIMARY KEY (`session_id`),
  KEY `idx_admin_session_ended_expires` (`expires_at`)
) ENGINE=InnoDB DEFAULT CHARSET=ascii COLLATE=ascii_bin;
-- One row per recipient of a message, written by the trigger below in the
-- statement that stores the message, for the operators' search by
-- recipient.
CREATE TABLE IF NOT EXISTS `message_recipient` (
  `openid`     VARCHAR(128) NOT NULL,
  `message_id` BIGINT       NOT NULL,
  PRIMARY KEY (`openid`, `message_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- Nothing here may refuse a message: a target that is not JSON indexes
-- nothing, entries that are not texts are left out or kept as their text,
-- and IGNORE indexes a recipient named twice once and cuts one longer than
-- the column (the search confirms against message.target).
CREATE TRIGGER IF NOT EXISTS `message_recipient_fill` AFTER INSERT ON `message` FOR EACH ROW
  INSERT IGNORE INTO `message_recipient` (`openid`, `message_id`)
  SELECT r.`openid`, NEW.`id`
  FROM JSON_TABLE(IF(JSON_VALID(NEW.`target`), NEW.`target`, '[]'), '$[*]'
                  COLUMNS (`openid` VARCHAR(128) PATH '$')) AS r
  WHERE r.`openid` IS NOT NULL;

-- Pauses of the reminder job that every instance honours (after errcode 45009).
CREATE TABLE IF NOT EXISTS `job_pause` (
  `reason`       VARCHAR(32)  NOT NULL COMMENT 'quota: the platform''s daily quota is used up (errcode 45009)',
  `paused_until` DATETIME(3)  NOT NULL COMMENT 'no run of any instance sends before this time',
  `paused_by`    VARCHAR(120) NOT NULL COMMENT 'the instance id of the run that met it',
  `paused_at`    DATETIME(3)  NOT NULL,
  PRIMARY KEY (`reason`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

-- The migrations this schema holds, by number.
CREATE TABLE IF NOT EXISTS `schema_migration` (
  `version`    VARCHAR(64) NOT NULL,
  `applied_at` DATETIME(3) NOT NULL DEFAULT CURRENT_TIMESTAMP(3),
  PRIMARY KEY (`version`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0001_delivery');
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0002_idempotency');
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0003_job_run');
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0004_next_check');
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0005_job_pause');
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0006_edges');
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0007_operator_lists');
