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
  PRIMARY KEY (`id`),
  -- the due selection reads pending rows of one type's keys
  KEY `idx_message_due` (`status`, `sys_name`, `pasture_id`, `service_id`),
  KEY `idx_message_claim` (`claimed_by`)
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
  KEY `idx_delivery_last_attempt` (`last_attempt_at`)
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
  PRIMARY KEY (`id`),
  KEY `idx_operator_action_message` (`message_id`),
  -- runs look for the retries still pending
  KEY `idx_operator_action_state` (`state`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4 COLLATE=utf8mb4_general_ci;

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
INSERT IGNORE INTO `schema_migration` (`version`) VALUES ('0005_job_pause');
