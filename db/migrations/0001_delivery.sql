-- Claims on messages, so that any number of instances share the reminder
-- job without sending a message twice, and a delivery record per recipient
-- and push, so that a recipient who was sent a push is never sent it again.

ALTER TABLE `message`
  ADD COLUMN `claimed_by`       VARCHAR(160) NULL DEFAULT NULL COMMENT 'the run that holds the message',
  ADD COLUMN `claim_expires_at` DATETIME(3)  NULL DEFAULT NULL COMMENT 'the claim lapses then',
  ADD KEY `idx_message_claim` (`claimed_by`);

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
