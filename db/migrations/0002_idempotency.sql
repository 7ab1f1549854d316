-- Idempotency-Key of POST /notice/message: the first answer to a key of a
-- system, replayed for 24 hours to a repeat of the same request. The unique
-- key decides between concurrent requests of one key.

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
