-- The operators' page: one row per run of the reminder job (kept 30 days),
-- and the operators' own actions on messages (a retry of a recipient, the
-- cancelling of a pending message), which the page shows with their time.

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
